// Power-loss proof: for a staged update and for a factory reset, the power
// is cut at every single erase and program of the run in turn; the device is
// then booted again until it settles. It must always boot a valid, whole DCT
// and end with either the new image fully extracted or the factory image.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "extractor_fixture.h"
#include "state_dir.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::BuildImage;
using testing_support::ImageRecipe;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kCopyB;
using testing_support::kDctSize;
using testing_support::kExtractor;
using testing_support::kFactory;
using testing_support::kStaging;
using testing_support::Pattern;
using testing_support::RunBoots;

constexpr uint32_t kResArea = 0x380000;

class PowerLossTest : public testing_support::ExtractorTest {
 protected:
  struct Contents {
    Bytes dct, app, res;
  };
  Contents old_dev{BuildDct({.boot_type = 0, .ssid = "Old"}), {}, {}};
  Contents staged{BuildDct({.boot_type = 1, .ssid = "Staged", .committed_form = true}),
                  Pattern(9000, 31), Pattern(5000, 32)};
  Contents factory{BuildDct({.boot_type = 1, .ssid = "Factory", .committed_form = true}),
                   Pattern(7000, 33), Pattern(4100, 34)};
  Bytes initial;

  static ImageRecipe Image(const Contents& c, bool is_factory) {
    ImageRecipe s;
    s.factory = is_factory;
    s.components = {{"app", 1, 0, kAppArea, 0x100000, c.app},
                    {"dct", 2, 0, kCopyA, kDctSize, c.dct},
                    {"extractor", 1, 0, kExtractor, 0x10000, Pattern(2000, 35)},
                    {"resources", 1, 0, kResArea, 0x10000, c.res}};
    return s;
  }

  void Provision(uint8_t boot_type) {
    Put(kFactory, BuildImage(Image(factory, true)));
    Put(kStaging, BuildImage(Image(staged, false)));
    old_dev.dct = BuildDct({.boot_type = boot_type, .ssid = "Old"});
    Put(kCopyA, old_dev.dct);
    initial = Get(0, sim::SerialFlash::kSize);
  }
  void Restore() {
    const int fd = open(sim::FlashPath(dir).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, initial.data(), initial.size(), 0), static_cast<ssize_t>(initial.size()));
    close(fd);
  }

  // The table without what the extractor and the DCT service change in it.
  static Bytes Masked(Bytes d) {
    for (uint32_t at : {0u, 1u, 2u, 3u, 8u, 0x100u, 0x1F24u, 0x1F25u, 0x1F26u, 0x1F27u, 0x1F30u,
                        0x1F31u, 0x1F32u, 0x1F33u})
      d[at] = 0;
    return d;
  }
  // Which whole table the current copy is ("old", "staged", "factory"), or a
  // description of what is wrong.
  std::string CurrentDct() {
    const int32_t base = world.dct.CurrentCopy();
    if (base < 0) return "no valid DCT";
    const Bytes d = Masked(Get(static_cast<uint32_t>(base), kDctSize));
    if (d == Masked(old_dev.dct)) return "old";
    if (d == Masked(staged.dct)) return "staged";
    if (d == Masked(factory.dct)) return "factory";
    return "a DCT that is none of the tables";
  }
  bool Holds(const Contents& c) {
    return Get(kAppArea, c.app.size()) == c.app && Get(kResArea, c.res.size()) == c.res;
  }

  // Cuts at every operation of a clean run; reports how many cut points it
  // tried and how many failed, and each failure.
  void Sweep(const char* what, uint8_t boot_type, const Contents& expected) {
    Provision(boot_type);
    const auto clean = RunBoots(dir, 10);
    EXPECT_TRUE(clean.ok && clean.run.settled) << clean.error;
    EXPECT_TRUE(Holds(expected));
    EXPECT_EQ(CurrentDct(), &expected == &staged ? "staged" : "factory");
    const uint64_t total = clean.run.flash_operations;
    EXPECT_GT(total, 40u);
    std::vector<std::string> failures;
    for (uint64_t cut = 1; cut <= total; ++cut) {
      Restore();
      const auto first = RunBoots(dir, 10, cut);
      std::string problem;
      if (!first.ok || !first.run.power_cut) problem = "the cut did not happen";
      const std::string after_cut = CurrentDct();
      if (after_cut != "old" && after_cut != "staged" && after_cut != "factory")
        problem = "after the cut: " + after_cut;
      const auto again = RunBoots(dir, 10);
      if (!again.ok || !again.run.settled) problem = "did not settle: " + again.error;
      const std::string dct = CurrentDct();
      const bool new_image = Holds(expected) && dct == (&expected == &staged ? "staged" : "factory");
      // A staged update that was carried out must stick: the factory image
      // only for the factory reset.
      const bool factory_image = &expected == &factory && Holds(factory) && dct == "factory";
      if (!new_image && !factory_image) problem += " ends with " + dct + " and other data";
      if (!problem.empty()) failures.push_back("cut at " + std::to_string(cut) + ": " + problem);
    }
    printf("%s: %llu cut points tried, %zu failed\n", what, static_cast<unsigned long long>(total),
           failures.size());
    RecordProperty("cut_points", static_cast<int>(total));
    RecordProperty("failed", static_cast<int>(failures.size()));
    for (const auto& f : failures) ADD_FAILURE() << f;
  }
};

TEST_F(PowerLossTest, StagedUpdateSurvivesAPowerCutAtAnyFlashOperation) {
  Sweep("staged update", 3, staged);
}

TEST_F(PowerLossTest, FactoryResetSurvivesAPowerCutAtAnyFlashOperation) {
  Sweep("factory reset", 2, factory);
}

}  // namespace
