// bird-maker DESCRIPTION OUTPUT: writes a BIRD firmware file from a text
// description (see BirdDescription.h); DESCRIPTION "-" reads standard input.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "BirdDescription.h"

// Exits with 2 on wrong usage, 1 on any parse or write error, and 0 on success.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DESCRIPTION OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string description = argv[1];
  try {
    BirdWriter writer;
    if (description == "-") {
      // Standard input has no file location, so relative file= paths resolve from the current
      // directory.
      writer = ParseBirdDescription(std::cin, ".");
    } else {
      std::ifstream in(description);
      if (!in) throw std::runtime_error("cannot read " + description);
      // file= paths are resolved next to the description file; a bare filename has an empty
      // parent, hence the ".".
      const auto base = std::filesystem::path(description).parent_path().string();
      writer = ParseBirdDescription(in, base.empty() ? "." : base);
    }
    // WriteFile reports failure only by returning false, so that is turned into an exception to
    // share the error path.
    if (!writer.WriteFile(argv[2])) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    fprintf(stderr, "bird-maker: %s\n", e.what());
    return 1;
  }
  return 0;
}
