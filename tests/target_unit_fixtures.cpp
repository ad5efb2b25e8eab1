// Writes the files the extractor's unit program on the emulated core reads
// (tests/target/units/extractor-app) into a folder: every staged image of
// cases::kImageCases, the public key the keyed cases check against, and the
// data of the image's two components as extraction must leave them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cases/image_cases.h"
#include "extractor_fixture.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::string Text(const testing_support::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: target_unit_fixtures DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::set<std::string> files;
  for (const cases::ImageCase& c : cases::kImageCases) files.insert(c.file);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  bool ok = !error && Write(dir + "/" + cases::kImageKeyFile, testing_support::DevSigningPublicKey()) &&
            Write(dir + "/app.bin", Text(testing_support::Pattern(cases::kAppSize, cases::kAppSeed))) &&
            Write(dir + "/res.bin", Text(testing_support::Pattern(cases::kResSize, cases::kResSeed)));
  for (const std::string& f : files) ok = ok && Write(dir + "/" + f, Text(testing_support::ImageFixture(f)));
  if (!ok) {
    fprintf(stderr, "target_unit_fixtures: cannot write into %s\n", dir.c_str());
    return 3;
  }
  return 0;
}
