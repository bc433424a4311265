#pragma once
// The whole of a file as bytes: for the fixtures under tests/data/. A missing file reads
// as empty, and the test comparing against it fails.

#include <fstream>
#include <iterator>
#include <string>

namespace kavrone::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kavrone::test
