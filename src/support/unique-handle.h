#pragma once

#include <memory>

// Owns one handle of a C library and frees it with the library's own function on every way out. The
// function is a pointer, as a library loaded when it is needed gives its functions only at run time;
// what it returns, where it returns something, is not looked at. Header-only, as UniqueFd is.
template <typename Handle, typename Result = void>
using UniqueHandle = std::unique_ptr<Handle, Result (*)(Handle *)>;
