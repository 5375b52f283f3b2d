// Writes the head unit's stand-in files for phone preparation into a folder (the build
// runs it for the services folder of its root) and the settings that go with them.
//   kslink_standins FOLDER CONFIG_FILE
#include <cstdio>
#include <exception>
#include <fstream>

#include "phonesim/standin_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kslink_standins FOLDER CONFIG_FILE\n");
    return 2;
  }
  try {
    const phonesim::StandInSet set = phonesim::write_stand_in_files(argv[1]);
    std::ofstream config(argv[2], std::ios::trunc);
    config << "; Phone preparation: the stand-in files of " << argv[1] << "\n" << set.config;
    if (!config) {
      std::fprintf(stderr, "kslink_standins: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("kslink_standins: %zu files in %s, settings in %s\n", set.files.size(), argv[1],
                argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kslink_standins: %s\n", e.what());
    return 1;
  }
  return 0;
}
