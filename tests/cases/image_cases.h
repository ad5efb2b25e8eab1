// Staged update images and what the whole-image check says of each, shared
// by the host's tests and the unit program that runs the same check on the
// chip's core: the host builds the images (testing_support::ImageFixture)
// and writes them to files for the emulator; both run every case.
#pragma once

namespace cases {

struct ImageCase {
  const char* file;    // the image, staged with status 4 and every byte received
  bool key;            // the development signing key is the one checked against
  const char* reason;  // the refusal, or null when the image is taken
};

// Two components: "app" (5000 bytes for 0x300000) and "res" (300 bytes for
// 0x320000).
inline constexpr ImageCase kImageCases[] = {
    {"unsigned.img", false, nullptr},
    {"unsigned-flipped.img", false, "component 0 data CRC mismatch"},
    {"unsigned.img", true, "image not signed"},
    {"signed.img", true, nullptr},
    {"signed.img", false, nullptr},
    // One bit of the data flipped with every CRC made to match again: only
    // the signature finds it.
    {"signed-flipped.img", true, "signature does not verify"},
    {"signed-other-key.img", true, "signature does not verify"},
};

// The public key the keyed cases check against, as its own file.
inline constexpr char kImageKeyFile[] = "signing.pub.pem";
// Where the components go, and their data's sizes and pattern seeds
// (testing_support::Pattern).
inline constexpr unsigned kAppDest = 0x300000;
inline constexpr unsigned kAppSize = 5000;
inline constexpr unsigned kResDest = 0x320000;
inline constexpr unsigned kResSize = 300;
inline constexpr unsigned char kAppSeed = 1;
inline constexpr unsigned char kResSeed = 2;

}  // namespace cases
