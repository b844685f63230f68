#pragma once

// Loads and installs the user's catalogue, fills the UI string table and sets the application font.
void installTranslation();
