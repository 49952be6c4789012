// Packs a directory into a box file, for comparing against tar | gzip.
#include <cstdio>

#include "post-processor/drifter/box.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_box BOX DIR\n");
    return 2;
  }
  if (auto err = drifter::DirToBox(argv[1], argv[2])) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  return 0;
}
