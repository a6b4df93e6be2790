// The reporter's timing as a separate process against a real broker: the
// status and fault cadence with many faults active, and no can_data frame
// lost while it publishes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvane_testing/mosquitto.hpp"
#include "reporter_fixture.hpp"

using korvane_testing::Mosquitto;
using korvane_testing::MosquittoSub;
using korvane_testing::MqttMessage;
using korvane_testing::Process;
using namespace reporter_test;

namespace {

constexpr auto kDiscovery = 15s;
constexpr auto kSoon = 10s;

struct Fault
{
  int code;
  int64_t timestamp;
};

Fault faultOf(const MqttMessage & m)
{
  const auto j = nlohmann::json::parse(m.payload);
  return {j.at("code").get<int>(), j.at("timestamp").get<int64_t>()};
}

// The codes setActiveFaults(bus, n) leaves active, ascending.
std::vector<int> codesFor(int n)
{
  std::vector<int> codes;
  if (n >= 76) {
    for (int c = 1101; c <= 1112; ++c) {
      codes.push_back(c);
    }
  }
  const int lastVcu = n >= 76 ? 1764 : n == 12 ? 1712 : 1700;
  for (int c = 1701; c <= lastVcu; ++c) {
    codes.push_back(c);
  }
  return codes;
}

// Broker, subscribers and the program, up and fed over DDS.
class ReporterTiming : public ::testing::Test
{
protected:
  void SetUp() override
  {
    info_ = std::make_unique<MosquittoSub>(broker_, "veh/V01/info");
    faults_ = std::make_unique<MosquittoSub>(broker_, "V01/fault/{vid}");
    node_ = startNode(prefix_);
    ASSERT_TRUE(node_->wait_for_line("MqttReport node started.", kDiscovery)) << node_->text();
    ASSERT_TRUE(bus_.waitForReporter(kDiscovery)) << node_->text();
  }

  // Waits for the start of a fault round, a text of `code`, at index >= from.
  std::optional<std::size_t> roundStart(int code, std::size_t from)
  {
    return faults_->wait_for([&](const MqttMessage & m) { return faultOf(m).code == code; }, kSoon,
                             from);
  }

  Mosquitto broker_;
  Prefix prefix_{configFor(broker_.host(), broker_.port())};
  std::unique_ptr<MosquittoSub> info_;
  std::unique_ptr<MosquittoSub> faults_;
  std::unique_ptr<Process> node_;
  Bus bus_;
};

TEST_F(ReporterTiming, StatusEvery100msAndEachActiveFaultEvery500ms)
{
  for (const int n : {0, 12, 76}) {
    SCOPED_TRACE(std::to_string(n) + " active faults");
    const auto codes = codesFor(n);
    const std::size_t faultsFrom = faults_->count();
    setActiveFaults(bus_, n);
    std::size_t firstRound = faultsFrom;
    if (n > 0) {
      // Each set here begins with a code the one before it lacks.
      const auto at = roundStart(codes.front(), faultsFrom);
      ASSERT_TRUE(at) << node_->text();
      firstRound = *at;
    }
    // At least 3 s of status texts.
    const std::size_t infoFrom = info_->count();
    info_->wait_for_messages(infoFrom + 36, 15s);
    const auto im = info_->messages();
    const auto fm = faults_->messages();

    std::vector<int64_t> gaps;
    for (std::size_t i = infoFrom + 1; i < im.size(); ++i) {
      gaps.push_back(timestampOf(im[i].payload) - timestampOf(im[i - 1].payload));
    }
    ASSERT_GE(gaps.size(), 30u);
    EXPECT_NEAR(median(gaps), 100.0, 10.0);

    if (n == 0) {
      EXPECT_EQ(fm.size(), faultsFrom);
      continue;
    }
    // Rounds start at the lowest code; the last may still be under way.
    std::vector<std::vector<Fault>> rounds;
    for (std::size_t i = firstRound; i < fm.size(); ++i) {
      const Fault f = faultOf(fm[i]);
      if (f.code == codes.front()) {
        rounds.emplace_back();
      }
      rounds.back().push_back(f);
    }
    rounds.pop_back();
    ASSERT_GE(rounds.size(), 5u);
    std::vector<int64_t> roundGaps;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      std::vector<int> got;
      std::set<int64_t> stamps;
      for (std::size_t i = 0; i < rounds[r].size(); ++i) {
        got.push_back(rounds[r][i].code);
        stamps.insert(rounds[r][i].timestamp);
        if (i > 0) {
          EXPECT_LE(rounds[r][i - 1].timestamp, rounds[r][i].timestamp);
        }
      }
      EXPECT_EQ(got, codes) << "round " << r;
      // Each text is stamped when it is built: 76 acknowledged publications
      // in a row span more than a millisecond.
      if (n == 76) {
        EXPECT_GT(stamps.size(), 1u) << "round " << r << " shares one timestamp";
      }
      if (r > 0) {
        roundGaps.push_back(rounds[r][0].timestamp - rounds[r - 1][0].timestamp);
      }
    }
    EXPECT_NEAR(median(roundGaps), 500.0, 50.0);
  }
}

// The frames arrive while a fault round of 12 publications holds the
// executor: the subscription's history must keep all of them.
TEST_F(ReporterTiming, NoFrameLostWhileAFaultRoundPublishes)
{
  setActiveFaults(bus_, 12);
  ASSERT_TRUE(roundStart(1701, 0)) << node_->text();
  const auto otherFrames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      bus_.send(0x0CF11F05, {0, 0, static_cast<uint8_t>(i), 0x30, 0, 0, 0, 0});
    }
  };

  // A marker (the battery's power, unique per burst) ahead of each burst.
  uint8_t marker = 0;
  for (const int burst : {16, 200}) {
    int decoded = 0;
    for (int b = 0; b < 20; ++b) {
      ++marker;
      const auto start = roundStart(1701, faults_->count());
      ASSERT_TRUE(start);
      const std::size_t infoFrom = info_->count();
      bus_.send(0x1821E5F1, {0, 0, 0, 0, marker, 0, 0, 0});
      otherFrames(burst);
      const double power = marker * 0.5;
      decoded += info_->wait_for(
                   [&](const MqttMessage & m) {
                     return nlohmann::json::parse(m.payload).at("power").get<double>() == power;
                   },
                   2s, infoFrom)
                   ? 1
                   : 0;
    }
    EXPECT_EQ(decoded, 20) << "markers decoded after bursts of " << burst;
  }

  // An all-clear of the vehicle controller, followed by 15 other frames,
  // ends its faults at the next fault tick.
  for (int rep = 0; rep < 5; ++rep) {
    SCOPED_TRACE("clear " + std::to_string(rep));
    setActiveFaults(bus_, 12);
    const auto start = roundStart(1701, faults_->count());
    ASSERT_TRUE(start);
    const int64_t cleared = nowMs();
    bus_.send(0x216, std::vector<uint8_t>(8, 0));
    otherFrames(15);
    // Well past the next fault tick.
    const std::size_t infoFrom = info_->count();
    info_->wait_for_messages(infoFrom + 12, 5s);
    int64_t last = 0;
    const auto fm = faults_->messages();
    for (std::size_t i = *start; i < fm.size(); ++i) {
      last = std::max(last, faultOf(fm[i]).timestamp);
    }
    EXPECT_LE(last - cleared, 600) << "fault still reported " << last - cleared << " ms after";
  }
}

}  // namespace

int main(int argc, char ** argv)
{
  ::setenv("ROS_DOMAIN_ID", std::to_string(korvane_testing::test_domain_id()).c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  rclcpp::init(argc, argv);
  const int rc = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return rc;
}
