#pragma once

// The debug log's categories. Every logging statement names one of these, and the level file sets
// a category's threshold by this name: a name misspelt in either place silently gets the default
// threshold, so each is spelt here alone.
namespace LogCategory {

constexpr char kLauncher[] = "launcher_debug";
constexpr char kService[] = "service_debug";
constexpr char kExtractor[] = "extractor_debug";
constexpr char kFileOp[] = "file_op_debug";

// Every category, as the level file, the manual page and the README list them.
constexpr const char *kAll[] = { kLauncher, kService, kExtractor, kFileOp };

}  // namespace LogCategory
