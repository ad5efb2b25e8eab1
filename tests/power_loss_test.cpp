// Power-loss proof: for each way an update reaches the device (a staged
// update, a factory reset, a SoftAP upload, a serial download) the power is
// cut at every single erase and program of a clean run in turn, with a few
// seeds for how the cut operation tears; the device is then booted again
// until it settles. It must always be left with a valid, whole DCT and
// either its old application or the new one, whole; a factory reset happens
// only when one was asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include "extractor_fixture.h"
#include "ota2/ota2_signature.h"
#include "state_dir.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::BuildImage;
using testing_support::DctRecipe;
using testing_support::DctWithAp;
using testing_support::ImageRecipe;
using testing_support::JamCrc;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kDctSize;
using testing_support::kExtractor;
using testing_support::kFactory;
using testing_support::kStaging;
using testing_support::Pattern;
using testing_support::RunBootsWith;

constexpr uint32_t kResArea = 0x380000;
// The status the image tool stores in an update image by default.
constexpr uint16_t kUploadStatus = 4;

enum class Scenario { kStagedUpdate, kFactoryReset, kSoftApUpload, kSerialDownload };

// Scenario, cut seed, and whether the extractor checks image signatures
// (the update then signed with the development key, the version record
// raised by the extraction).
using SweepParam = std::tuple<Scenario, uint64_t, bool>;

// A device before an update by one of the scenarios, and what it holds.
class UpdateDeviceTest : public testing_support::ExtractorTest {
 protected:
  struct Contents {
    Bytes dct, app, res;
  };
  Contents old_dev{{}, Pattern(6000, 30), Pattern(3000, 36)};
  Contents staged{DctWithAp({.boot_type = 1, .ssid = "Staged", .committed_form = true}),
                  Pattern(9000, 31), Pattern(5000, 32)};
  Contents factory{DctWithAp({.boot_type = 1, .ssid = "Factory", .committed_form = true}),
                   Pattern(7000, 33), Pattern(4100, 34)};
  Bytes initial;
  bool signing = false;
  std::string public_key = testing_support::DevSigningPublicKey();

  void TearDown() override {
    ota2_signature_use_key(nullptr, 0);
    ExtractorTest::TearDown();
  }
  void Sign() {
    signing = true;
    ota2_signature_use_key(public_key.c_str(), public_key.size() + 1);
  }
  Bytes Build(const ImageRecipe& r) const {
    return signing ? testing_support::BuildSignedImage(r, testing_support::DevSigningKey())
                   : BuildImage(r);
  }
  // An update image as the image tool makes it for the device: nothing
  // received yet.
  Bytes Upload() {
    ImageRecipe r = Image(staged, false);
    r.bytes_received = 0;
    r.status = kUploadStatus;
    return Build(r);
  }
  static ImageRecipe Image(const Contents& c, bool is_factory) {
    ImageRecipe s;
    s.factory = is_factory;
    if (is_factory) s.software_minor = 1;  // 2.1; the update is 2.7
    s.components = {{"app", 1, 0, kAppArea, 0x100000, c.app},
                    {"dct", 2, 0, kCopyA, kDctSize, c.dct},
                    {"extractor", 1, 0, kExtractor, 0x10000, Pattern(2000, 35)},
                    {"resources", 1, 0, kResArea, 0x10000, c.res}};
    return s;
  }

  // The device before the run, and the options of a run of the scenario.
  sim::ExtractorRunOptions Provision(Scenario scenario) {
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 10;
    uint8_t boot_type = 1;
    uint8_t slot = 5;
    Put(kFactory, BuildImage(Image(factory, true)));
    switch (scenario) {
      case Scenario::kStagedUpdate:
        boot_type = 3;
        Put(kStaging, Build(Image(staged, false)));
        break;
      case Scenario::kFactoryReset: boot_type = 2; break;
      case Scenario::kSoftApUpload:
        boot_type = 4;
        opt.upload = Upload();
        break;
      case Scenario::kSerialDownload:
        slot = 2;  // the extractor starts and offers the service exchange
        opt.serial_image = Upload();
        break;
    }
    old_dev.dct = DctWithAp({.boot_type = boot_type, .slot = slot, .ssid = "Old"});
    Put(kCopyA, old_dev.dct);
    Put(kAppArea, old_dev.app);
    Put(kResArea, old_dev.res);
    initial = Get(0, sim::SerialFlash::kSize);
    return opt;
  }
  void Restore() {
    const int fd = open(sim::FlashPath(dir).c_str(), O_WRONLY | O_CREAT, 0644);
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
  // Which whole table the current copy is ("old", "new", "factory"), or a
  // description of what is wrong.
  std::string CurrentDct() {
    const int32_t base = world.dct.CurrentCopy();
    if (base < 0) return "no valid DCT";
    const Bytes d = Masked(Get(static_cast<uint32_t>(base), kDctSize));
    if (d == Masked(old_dev.dct)) return "old";
    if (d == Masked(staged.dct)) return "new";
    if (d == Masked(factory.dct)) return "factory";
    return "a DCT that is none of the tables";
  }
  // Which application and resources the device holds, whole.
  std::string Holding() {
    for (const auto& [name, c] : {std::pair{"old", &old_dev}, std::pair{"new", &staged},
                                  std::pair{"factory", &factory}}) {
      if (Get(kAppArea, c->app.size()) == c->app && Get(kResArea, c->res.size()) == c->res)
        return name;
    }
    return "a broken application";
  }

  // What the device ends with ("old", "new", "factory") or what is wrong,
  // the installed-version record included: it names what is in place (the
  // old device recorded nothing).
  std::string Outcome() {
    const std::string dct = CurrentDct();
    const std::string data = Holding();
    if (dct != data) return "a DCT that is " + dct + " with " + data + " data";
    const std::string recorded = testing_support::InstalledIn(
        Get(testing_support::kInstalledRecord, testing_support::kInstalledRecordSize));
    const std::string wanted = dct == "new" ? "2.7" : dct == "factory" ? "2.1" : "none";
    if (recorded != wanted) return dct + " with the installed version recorded as " + recorded;
    return dct;
  }
};

// Whether the service tool was told its image is stored: from then on the
// update must go in.
bool StoredReported(const std::string& console) {
  return console.find("File has been correctly written") != std::string::npos;
}

class PowerLossTest : public UpdateDeviceTest,
                      public ::testing::WithParamInterface<SweepParam> {};

// Cuts at every operation of a clean run; each failure is reported.
TEST_P(PowerLossTest, EveryCutLeavesTheOldOrTheNewDeviceAndAValidDct) {
  const auto [scenario, seed, signs] = GetParam();
  if (signs) Sign();
  const bool factory_asked = scenario == Scenario::kFactoryReset;
  const std::string wanted = factory_asked ? "factory" : "new";
  sim::ExtractorRunOptions opt = Provision(scenario);
  opt.cut_seed = seed;
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok && clean.run.settled) << clean.error << clean.console;
  ASSERT_EQ(Outcome(), wanted) << clean.console;
  const uint64_t total = clean.run.flash_operations;
  EXPECT_GT(total, 20u);

  // The service tool and the page are there for the run that is cut; after
  // it, the page is still open (it uploads again if the device asks), the
  // tool is not.
  sim::ExtractorRunOptions after = opt;
  after.serial_image.clear();
  std::vector<std::string> failures;
  for (uint64_t cut = 1; cut <= total; ++cut) {
    Restore();
    opt.cut_at = cut;
    const auto first = RunBootsWith(opt);
    std::string problem;
    if (!first.ok || !first.run.power_cut) problem = "the cut did not happen; ";
    const std::string after_cut = CurrentDct();
    if (after_cut != "old" && after_cut != "new" && after_cut != "factory")
      problem += "after the cut: " + after_cut + "; ";
    const auto again = RunBootsWith(after);
    if (!again.ok || !again.run.settled) problem += "did not settle " + again.error + "; ";
    const std::string outcome = Outcome();
    // A factory reset only when it was asked for; otherwise the old device
    // or the new one (a staged update that was asked for must stick).
    const bool fine = outcome == wanted ||
                      (outcome == "old" && scenario != Scenario::kStagedUpdate && !factory_asked);
    if (!fine) problem += "ends with " + outcome;
    if (StoredReported(first.console) && outcome != "new")
      problem += "; reported stored but ends with " + outcome;
    if (!factory_asked && (first.console + again.console).find("Extract the Factory Reset!") !=
                              std::string::npos)
      problem += "; a factory reset nobody asked for";
    if (!problem.empty()) failures.push_back("cut at " + std::to_string(cut) + ": " + problem);
  }
  printf("%llu cut points tried, %zu failed\n", static_cast<unsigned long long>(total),
         failures.size());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

std::string Name(const ::testing::TestParamInfo<SweepParam>& info) {
  static const char* const kNames[] = {"StagedUpdate", "FactoryReset", "SoftApUpload",
                                       "SerialDownload"};
  return std::string(kNames[static_cast<int>(std::get<0>(info.param))]) + "_seed" +
         std::to_string(std::get<1>(info.param)) + (std::get<2>(info.param) ? "_signed" : "");
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerLossTest,
                         ::testing::Combine(::testing::Values(Scenario::kStagedUpdate,
                                                              Scenario::kFactoryReset,
                                                              Scenario::kSoftApUpload,
                                                              Scenario::kSerialDownload),
                                            ::testing::Values(1u, 2u, 3u),
                                            ::testing::Values(false)),
                         Name);
INSTANTIATE_TEST_SUITE_P(SignedSweep, PowerLossTest,
                         ::testing::Combine(::testing::Values(Scenario::kStagedUpdate,
                                                              Scenario::kSoftApUpload,
                                                              Scenario::kSerialDownload),
                                            ::testing::Values(uint64_t{1}),
                                            ::testing::Values(true)),
                         Name);

}  // namespace

namespace {

// Flash wear of one whole update, counted by the flash model: the most
// erases any one sector took. It must not grow with the image.
class UpdateWearTest : public UpdateDeviceTest {
 protected:
  uint32_t MostErasesOfOneSector(Scenario scenario, size_t app_size) {
    staged.app = Pattern(app_size, 41);
    initial.assign(sim::SerialFlash::kSize, 0xFF);  // a new chip
    Restore();
    sim::ExtractorRunOptions opt = Provision(scenario);
    std::vector<uint32_t> before(sim::SerialFlash::kSectors);
    for (uint32_t i = 0; i < before.size(); ++i) before[i] = world.flash.Wear(i * 4096);
    const auto run = RunBootsWith(opt);
    EXPECT_TRUE(run.ok && run.run.settled) << run.error;
    EXPECT_EQ(Outcome(), "new");
    uint32_t most = 0;
    for (uint32_t i = 0; i < before.size(); ++i)
      most = std::max(most, world.flash.Wear(i * 4096) - before[i]);
    return most;
  }
};

// The most erases of one sector per update (upload and extraction), whatever
// the image size: a small constant, with room above the two erases the
// staged header's sector and the DCT sectors take today.
constexpr uint32_t kMostErasesPerUpdate = 6;

}  // namespace

namespace {

// The staged header's sector was once erased again for every chunk or block,
// so its wear grew with the image (38 and 118 erases for these two SoftAP
// uploads, 11 and 31 for the two serial downloads).
TEST_F(UpdateWearTest, ASoftApUploadErasesNoSectorMoreThanAFewTimesWhateverItsSize) {
  const uint32_t small = MostErasesOfOneSector(Scenario::kSoftApUpload, 9000);
  const uint32_t large = MostErasesOfOneSector(Scenario::kSoftApUpload, 90000);
  EXPECT_LE(large, kMostErasesPerUpdate);
  EXPECT_EQ(large, small);
}

TEST_F(UpdateWearTest, ASerialDownloadErasesNoSectorMoreThanAFewTimesWhateverItsSize) {
  const uint32_t small = MostErasesOfOneSector(Scenario::kSerialDownload, 9000);
  const uint32_t large = MostErasesOfOneSector(Scenario::kSerialDownload, 90000);
  EXPECT_LE(large, kMostErasesPerUpdate);
  EXPECT_EQ(large, small);
}

}  // namespace

namespace {

// The run's flash settings reach the boots: the cut seed decides how the cut
// operation tears, an endurance makes worn sectors fail to erase.
class RunFlashSettingsTest : public UpdateDeviceTest {};

TEST_F(RunFlashSettingsTest, TheCutSeedAndTheEnduranceReachTheBoots) {
  sim::ExtractorRunOptions opt = Provision(Scenario::kStagedUpdate);
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok && clean.run.settled) << clean.error;
  std::vector<Bytes> after_cut;
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    Restore();
    opt.cut_at = clean.run.flash_operations / 2;
    opt.cut_seed = seed;
    ASSERT_TRUE(RunBootsWith(opt).run.power_cut);
    after_cut.push_back(Get(0, sim::SerialFlash::kSize));
  }
  EXPECT_TRUE(after_cut[0] != after_cut[1] || after_cut[0] != after_cut[2] ||
              after_cut[0] != after_cut[3]);

  // Every sector the set-up wrote has been erased once already: with an
  // endurance of one erase, the update cannot get its data in.
  Restore();
  opt.cut_at = 0;
  opt.endurance = 1;
  ASSERT_GE(world.flash.Wear(kAppArea), 1u);
  RunBootsWith(opt);
  EXPECT_NE(Holding(), "new");
}

}  // namespace

namespace {

// Flash faults instead of power cuts: the nth read, erase or program of a
// clean run fails (and reports it), for every n the clean run reaches. The
// device goes on and is then booted again with a sound flash. Whatever
// failed, it must be left bootable: a valid DCT at every point, the old, the
// new or the factory application, whole; and a staged update or a factory
// reset, which try a failed step again, must end with what was asked for.
// A run that ends without what was asked for must say so on the console.
class FlashFaultTest
    : public UpdateDeviceTest,
      public ::testing::WithParamInterface<std::tuple<Scenario, sim::FlashOp>> {};

uint64_t CountOf(const sim::FlashCounts& c, sim::FlashOp op) {
  switch (op) {
    case sim::FlashOp::kRead: return c.reads;
    case sim::FlashOp::kErase: return c.erases;
    case sim::FlashOp::kProgram: return c.programs;
  }
  return 0;
}

// Lines with which the extractor owns up to an update it did not carry out.
bool SaysItFailed(const std::string& console) {
  for (const char* line :
       {"FAILED", "failed", "error", "DID  NOT EXTRACT", "refused", "not extracted"}) {
    if (console.find(line) != std::string::npos) return true;
  }
  return false;
}

TEST_P(FlashFaultTest, EveryFailedOperationLeavesABootableDeviceAndIsReported) {
  const auto [scenario, op] = GetParam();
  const bool factory_asked = scenario == Scenario::kFactoryReset;
  const std::string wanted = factory_asked ? "factory" : "new";
  sim::ExtractorRunOptions opt = Provision(scenario);
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok && clean.run.settled) << clean.error << clean.console;
  ASSERT_EQ(Outcome(), wanted) << clean.console;
  const uint64_t total = CountOf(clean.run.counts, op);
  EXPECT_GT(total, 3u);

  sim::ExtractorRunOptions after = opt;
  after.serial_image.clear();
  opt.fault_op = op;
  std::vector<std::string> failures;
  for (uint64_t n = 1; n <= total; ++n) {
    Restore();
    opt.fault_at = n;
    const auto first = RunBootsWith(opt);
    std::string problem;
    if (!first.ok) problem = "the run failed: " + first.error + "; ";
    const std::string after_fault = CurrentDct();
    if (after_fault == "no valid DCT" || after_fault == "a DCT that is none of the tables")
      problem += "after the fault: " + after_fault + "; ";
    const std::string first_outcome = first.run.settled ? Outcome() : "not settled";
    if (first_outcome != wanted && !SaysItFailed(first.console))
      problem += "ended with " + first_outcome + " and said nothing of a failure; ";
    const auto again = RunBootsWith(after);
    if (!again.ok || !again.run.settled) problem += "did not settle " + again.error + "; ";
    const std::string outcome = Outcome();
    // One fault is retried: a staged update or a factory reset goes in
    // whole; an upload that a fault broke off leaves the device as it was.
    const bool upload = scenario == Scenario::kSoftApUpload || scenario == Scenario::kSerialDownload;
    const bool fine = outcome == wanted || (upload && outcome == "old");
    if (!fine) problem += "ends with " + outcome;
    if (StoredReported(first.console) && outcome != "new")
      problem += "; reported stored but ends with " + outcome;
    if (!problem.empty()) {
      failures.push_back("fault at " + std::to_string(n) + ": " + problem + "\n" + first.console);
    }
  }
  printf("%llu faults tried, %zu failed\n", static_cast<unsigned long long>(total),
         failures.size());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

std::string FaultName(const ::testing::TestParamInfo<std::tuple<Scenario, sim::FlashOp>>& info) {
  static const char* const kScenarios[] = {"StagedUpdate", "FactoryReset", "SoftApUpload",
                                           "SerialDownload"};
  static const char* const kOps[] = {"Read", "Erase", "Program"};
  return std::string(kScenarios[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kOps[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Sweep, FlashFaultTest,
                         ::testing::Combine(::testing::Values(Scenario::kStagedUpdate,
                                                              Scenario::kFactoryReset,
                                                              Scenario::kSoftApUpload,
                                                              Scenario::kSerialDownload),
                                            ::testing::Values(sim::FlashOp::kRead,
                                                              sim::FlashOp::kErase,
                                                              sim::FlashOp::kProgram)),
                         FaultName);

}  // namespace

namespace {

// The upgrade server as the trace of a SoftAP update records it: the soft
// access point's address, the port and the thread it serves from, and the
// reboot 2 s after the answer to the last chunk.
class SoftApTraceTest : public UpdateDeviceTest {};

TEST_F(SoftApTraceTest, TheServerListensOnPort80InItsThreadAndRebootsTwoSecondsAfterTheLastAnswer) {
  sim::ExtractorRunOptions opt = Provision(Scenario::kSoftApUpload);
  opt.boots = 1;
  opt.summary = nullptr;
  opt.console_out_fd = open("/dev/null", O_WRONLY);
  sim::ExtractorRun run;
  std::string error;
  ASSERT_TRUE(sim::RunExtractorDevice(opt, &run, &error)) << error;
  close(opt.console_out_fd);
  const std::string trace = testing_support::ReadFile(dir + "/trace.log");
  EXPECT_NE(trace.find("soft AP \"Old\" up at 192.168.10.1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("upgrade server listens for port 80;"), std::string::npos);
  EXPECT_NE(trace.find("thread \"HTTPserver\" created, priority 5, stack 10000\n"),
            std::string::npos);
  auto time_of = [&](const std::string& what) {
    const size_t at = trace.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at == std::string::npos) return 0.0;
    const size_t line = trace.rfind('\n', at) + 1;
    return std::stod(trace.substr(line, at - line));
  };
  const double said = time_of("uart0 tx \"Rebooting.. ");
  const double rebooted = time_of("---- reboot");
  EXPECT_NEAR(rebooted - said, 2.0, 1e-4);
}

}  // namespace

namespace {

// A staged extraction cut by a power cut, then one failed read on the boot
// that takes it up again (sampled over the reads of the check before the
// copy), or an image in the staging area that is refused by then. Once copying has begun the
// device must finish the update or put the factory image in place; it must
// never go on to boot what the cut left in the application area.
class ResumedExtractionTest : public UpdateDeviceTest {};

TEST_F(ResumedExtractionTest, AFailedReadOrARefusedImageOnTheResumingBootNeverLeavesATornApplication) {
  sim::ExtractorRunOptions opt = Provision(Scenario::kStagedUpdate);
  opt.boots = 1;
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok) << clean.error;
  const uint64_t total = clean.run.flash_operations;
  const uint64_t reads = clean.run.counts.reads;
  ASSERT_GT(reads, 8u);

  sim::ExtractorRunOptions resume = opt;
  resume.boots = 10;
  resume.fault_op = sim::FlashOp::kRead;
  sim::ExtractorRunOptions settle = opt;
  settle.boots = 10;
  std::vector<std::string> failures;
  int resumed = 0;
  for (uint64_t cut = 1; cut <= total; ++cut) {
    // Every tenth read of the first half of a run: the check before the
    // copy, of the header, the component headers and every component's data.
    // Read 0: no read fails, but a service tool has stored an image that is
    // refused (its header CRC does not match) before the resuming boot.
    for (uint64_t read = 0; read <= reads / 2; read += 10) {
      Restore();
      opt.cut_at = cut;
      ASSERT_TRUE(RunBootsWith(opt).run.power_cut) << cut;
      const bool in_progress = Holding() != "old";
      if (read == 0) {
        Bytes refused = Get(kStaging, 64);
        refused[60] ^= 1;  // in the signature field, which the header CRC covers
        Put(kStaging, refused);
      }
      resume.fault_at = read;
      const auto again = RunBootsWith(resume);
      const auto settled = RunBootsWith(settle);
      std::string problem;
      if (!again.ok || !settled.ok || !settled.run.settled) problem = "did not settle; ";
      const std::string outcome = Outcome();
      if (outcome != "new" && outcome != "factory" && !(outcome == "old" && !in_progress))
        problem += "ends with " + outcome;
      if (in_progress) ++resumed;
      if (!problem.empty())
        failures.push_back("cut at " + std::to_string(cut) +
                           (read == 0 ? ", a refused image" : ", read " + std::to_string(read) + " fails") +
                           ": " + problem + "\n" + again.console);
    }
  }
  EXPECT_GT(resumed, 10);  // the sweep reaches cuts inside the copy
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace

namespace {

// Two unlucky things in a row. The power is cut at every flash operation of
// a clean run of each scenario; the boot after the cut meets one more fault
// (a failed read, erase or program at one of its first operations, worn
// sectors, a garbled console line); then the device boots without faults
// until it settles. Every run must end with a whole device (the old, the
// new, or the factory one after a factory reset), its own DCT current, and
// no sector erased more than a few times over the three runs.
//
// By default each cut point meets one of the second faults, in turn, so
// every fault meets cut points all along the run; with
// EXTRACTOR_COMPOUND_SWEEP=full every cut point meets every fault.
enum class Second : uint8_t { kRead, kErase, kProgram, kWorn, kGarbledLine };
struct SecondFault {
  Second kind;
  uint64_t at;  // the nth operation of the kind in the boot after the cut
};
// Reads 8, 16 and 32 fall in the check of the image before its copy.
constexpr SecondFault kSecondFaults[] = {
    {Second::kRead, 1},    {Second::kRead, 2},    {Second::kRead, 3},
    {Second::kRead, 8},    {Second::kRead, 16},   {Second::kRead, 32},
    {Second::kErase, 1},   {Second::kErase, 2},   {Second::kErase, 3},
    {Second::kProgram, 1}, {Second::kProgram, 2}, {Second::kProgram, 3},
    {Second::kWorn, 0},    {Second::kGarbledLine, 0},
};
constexpr size_t kSecondFaultCount = sizeof(kSecondFaults) / sizeof(kSecondFaults[0]);

std::string Describe(const SecondFault& f) {
  static const char* const kNames[] = {"read", "erase", "program", "worn sectors",
                                       "a garbled console line"};
  std::string s = kNames[static_cast<int>(f.kind)];
  if (f.at != 0) s += " " + std::to_string(f.at) + " fails";
  return s;
}

// Erases any one sector may take over the three runs of one case.
constexpr uint32_t kMostErasesPerCase = 12;

class CompoundSweepTest : public UpdateDeviceTest,
                          public ::testing::WithParamInterface<Scenario> {
 protected:
  uint32_t MostWear() {
    uint32_t most = 0;
    for (uint32_t i = 0; i < sim::SerialFlash::kSectors; ++i)
      most = std::max(most, world.flash.Wear(i * sim::SerialFlash::kSectorSize));
    return most;
  }
  std::vector<uint32_t> Wear() {
    std::vector<uint32_t> w(sim::SerialFlash::kSectors);
    for (uint32_t i = 0; i < w.size(); ++i) w[i] = world.flash.Wear(i * sim::SerialFlash::kSectorSize);
    return w;
  }
};

TEST_P(CompoundSweepTest, ACutAndOneMoreFaultLeaveAWholeDevice) {
  const Scenario scenario = GetParam();
  const bool full = getenv("EXTRACTOR_COMPOUND_SWEEP") != nullptr &&
                    std::string(getenv("EXTRACTOR_COMPOUND_SWEEP")) == "full";
  const bool factory_asked = scenario == Scenario::kFactoryReset;
  sim::ExtractorRunOptions opt = Provision(scenario);
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok && clean.run.settled) << clean.error << clean.console;
  ASSERT_EQ(Outcome(), factory_asked ? "factory" : "new");
  const uint64_t total = clean.run.flash_operations;

  // After the cut the page is still open (it uploads again if the device
  // asks), the service tool is not.
  sim::ExtractorRunOptions after = opt;
  after.serial_image.clear();
  std::vector<std::string> failures;
  size_t runs = 0;
  uint32_t most_seen = 0;
  for (uint64_t cut = 1; cut <= total; ++cut) {
    for (size_t f = 0; f < kSecondFaultCount; ++f) {
      if (!full && f != cut % kSecondFaultCount) continue;
      const SecondFault& second = kSecondFaults[f];
      Restore();
      const std::vector<uint32_t> wear_before = Wear();
      opt.cut_at = cut;
      const auto first = RunBootsWith(opt);
      sim::ExtractorRunOptions faulty = after;
      switch (second.kind) {
        case Second::kRead: faulty.fault_op = sim::FlashOp::kRead; break;
        case Second::kErase: faulty.fault_op = sim::FlashOp::kErase; break;
        case Second::kProgram: faulty.fault_op = sim::FlashOp::kProgram; break;
        case Second::kWorn: faulty.endurance = MostWear(); break;
        case Second::kGarbledLine:
          for (uint8_t b : {uint8_t{13}, uint8_t{10}, uint8_t{0x56}, uint8_t{'0'}}) faulty.line.push_back({1000, b});
          break;
      }
      faulty.fault_at = second.at;
      faulty.boots = 1;  // the fault belongs to the boot after the cut
      const auto faulted = RunBootsWith(faulty);
      sim::ExtractorRunOptions settle = after;
      settle.boots = 10;
      const auto settled = RunBootsWith(settle);
      ++runs;

      std::string problem;
      if (!first.ok || !first.run.power_cut) problem += "the cut did not happen; ";
      if (!faulted.ok) problem += "the faulty boot failed: " + faulted.error + "; ";
      if (!settled.ok || !settled.run.settled) problem += "did not settle " + settled.error + "; ";
      const std::string outcome = Outcome();
      const std::string console = first.console + faulted.console + settled.console;
      const bool factory_reset = console.find("Extract the Factory Reset!") != std::string::npos;
      const bool fine = outcome == "old" || outcome == "new" ||
                        (outcome == "factory" && factory_reset);
      if (!fine) problem += "ends with " + outcome + "; ";
      if (factory_reset && !factory_asked && outcome != "factory")
        problem += "a factory reset that did not end in the factory device; ";
      const std::vector<uint32_t> wear_after = Wear();
      uint32_t most = 0;
      for (size_t i = 0; i < wear_after.size(); ++i) most = std::max(most, wear_after[i] - wear_before[i]);
      most_seen = std::max(most_seen, most);
      if (most > kMostErasesPerCase) problem += "a sector erased " + std::to_string(most) + " times; ";
      if (!problem.empty())
        failures.push_back("cut at " + std::to_string(cut) + ", then " + Describe(second) + ": " +
                           problem + "\n" + faulted.console);
    }
  }
  printf("%zu runs (%llu cut points), at most %u erases of one sector, %zu failed\n", runs,
         static_cast<unsigned long long>(total), most_seen, failures.size());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

std::string CompoundName(const ::testing::TestParamInfo<Scenario>& info) {
  static const char* const kNames[] = {"StagedUpdate", "FactoryReset", "SoftApUpload",
                                       "SerialDownload"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Sweep, CompoundSweepTest,
                         ::testing::Values(Scenario::kStagedUpdate, Scenario::kFactoryReset,
                                           Scenario::kSoftApUpload, Scenario::kSerialDownload),
                         CompoundName);

}  // namespace

namespace {

// A serial download whose run then fails to read the boot record: the run
// says so and reboots, and the request the download wrote has the next
// start extract the image (the tool was told it is stored).
class StoredDownloadTest : public UpdateDeviceTest {};

TEST_F(StoredDownloadTest, AFailedBootRecordReadAfterTheDownloadDoesNotLoseTheUpdate) {
  sim::ExtractorRunOptions opt = Provision(Scenario::kSerialDownload);
  const auto clean = RunBootsWith(opt);
  ASSERT_TRUE(clean.ok && clean.run.settled) << clean.error;
  const uint64_t reads = clean.run.counts.reads;
  opt.fault_op = sim::FlashOp::kRead;
  int hits = 0;
  // The download and its extraction are the first half of the run's reads.
  for (uint64_t n = 1; n <= reads / 2; ++n) {
    Restore();
    opt.fault_at = n;
    const auto r = RunBootsWith(opt);
    const size_t stored = r.console.find("File has been correctly written");
    const size_t lost = r.console.find("Extract DCT Read failed - DID  NOT EXTRACT!\r\n");
    if (stored == std::string::npos || lost == std::string::npos || lost < stored) continue;
    ++hits;
    EXPECT_TRUE(r.ok && r.run.settled) << n << r.error;
    EXPECT_EQ(Outcome(), "new") << n << r.console;
    EXPECT_NE(r.console.find("Update extracted\r\n", lost), std::string::npos) << n << r.console;
  }
  EXPECT_GE(hits, 1);
}

}  // namespace
