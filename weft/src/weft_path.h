// Plain path rules over texts; nothing here touches the file system.
#pragma once
#include <string_view>

// True when path lies under dir: dir is a prefix of path that ends at a
// component boundary (dir ends in "/", or path ends or goes on with "/").
// An empty dir holds nothing. nocase compares ASCII letters without case.
bool weft_path_under(std::string_view path, std::string_view dir, bool nocase = false);
