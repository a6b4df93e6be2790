// The road of a status frame: the simulated controllers' frames, republished
// by the CAN bridge, become status and fault JSON on the broker; the RTK fix
// becomes position JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "system.hpp"

using namespace system_tests;
using nlohmann::json;

namespace {

constexpr auto kReach = 5s;
constexpr auto kStartUp = 60s;

std::optional<json> parse(const std::string & s)
{
  try {
    return json::parse(s);
  } catch (const json::exception &) {
    return std::nullopt;
  }
}

// The status reporter's speed for a motor speed: wheel of 0.3 m behind a 32:1 reduction.
double speed_kmh(double rpm) { return rpm * 60.0 * 3.1416 * 0.3 / 32000.0; }

class StatusRoad : public ::testing::Test
{
protected:
  void SetUp() override
  {
    SKIP_IF_TOO_SLOW_FOR_THE_SYSTEM();
    // Status frames five times less often than on the vehicle: a one-CPU guest
    // then has the time to run all five programs with the controllers and the
    // broker, and a run takes a third of the time.
    SystemOptions o;
    o.period_scale = 5;
    sys_ = std::make_unique<System>(o);
    // One subscriber for the three topics: a one-CPU guest is short of time.
    sub_ =
      std::make_unique<kt::MosquittoSub>(sys_->broker(), "vehicle/" + sys_->options().vid + "/#");
    sys_->start_all();
    ASSERT_TRUE(sys_->wait_started(kStartUp)) << sys_->report();
  }

  void TearDown() override
  {
    if (HasFailure() && sys_) {
      sys_->sim_state();
      std::cout << sys_->report() << std::endl;
    }
  }

  // The next message on `topic`, from message index `from` on, whose JSON satisfies pred.
  std::optional<json> wait_json(const std::string & topic,
                                const std::function<bool(const json &)> & pred,
                                std::chrono::milliseconds timeout, std::size_t from = 0)
  {
    std::optional<json> found;
    sub_->wait_for(
      [&](const kt::MqttMessage & m) {
        if (m.topic != topic) {
          return false;
        }
        auto j = parse(m.payload);
        if (j && pred(*j)) {
          found = j;
          return true;
        }
        return false;
      },
      timeout, from);
    return found;
  }

  std::optional<json> wait_status(const std::function<bool(const json &)> & pred,
                                  std::chrono::milliseconds timeout, std::size_t from = 0)
  {
    return wait_json(sys_->info_topic(), pred, timeout, from);
  }

  // The JSON of the messages on `topic` from message index `from` on.
  std::vector<json> on(const std::string & topic, std::size_t from = 0)
  {
    std::vector<json> r;
    const auto all = sub_->messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].topic == topic) {
        if (auto j = parse(all[i].payload)) {
          r.push_back(*j);
        }
      }
    }
    return r;
  }

  std::size_t count() { return sub_->count(); }

  // The codes of the last fault messages, for a failure report.
  std::string recent_faults()
  {
    const auto all = on(sys_->fault_topic());
    std::string r;
    for (std::size_t i = all.size() > 24 ? all.size() - 24 : 0; i < all.size(); ++i) {
      r += std::to_string(all[i].value("code", 0)) + " ";
    }
    return r.empty() ? "none" : r;
  }

  // Waits for a whole round of fault messages (the fault timer sends every
  // active code in ascending order) carrying exactly `codes`.
  bool wait_round(const std::vector<int> & codes, std::chrono::milliseconds timeout)
  {
    std::vector<int> round;
    int prev = 0;
    bool whole = false;  // the first round seen may have begun before we looked
    return wait_json(
             sys_->fault_topic(),
             [&](const json & j) {
               const int code = j.value("code", 0);
               const bool next_round = code <= prev;
               prev = code;
               if (next_round) {
                 if (whole && round == codes) {
                   return true;
                 }
                 whole = true;
                 round.clear();
               }
               round.push_back(code);
               return false;
             },
             timeout, count())
      .has_value();
  }

  // Waits for fifteen status messages (three fault periods) in a row without
  // a fault message between them.
  bool wait_quiet(std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t mark = count();
      int statuses = 0;
      if (!wait_status([&](const json &) { return ++statuses == 15; }, timeout, mark)) {
        return false;
      }
      if (on(sys_->fault_topic(), mark).empty()) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<System> sys_;
  std::unique_ptr<kt::MosquittoSub> sub_;
};

TEST_F(StatusRoad, ControllerFramesGiveTheStatusMessage)
{
  sys_->sim("set power=90.5 charge=1 controller_temp=25 motor_temp=28");
  // Half throttle in gear 1, full right: the motor runs up to 1500 rpm and the
  // steering unit turns to 30 degrees.
  sys_->sim("sbus ok throttle=1392 gear=1792 steer=1792");
  // Frames of each controller reach the reporter at their own pace: wait for
  // the status that carries all of them.
  const auto want = [](const json & j) {
    return std::abs(j.value("speed", 0.0) - speed_kmh(1500)) < 1e-5 &&
           j.value("steeringAngle", 0.0) == 30.0 && j.value("power", 0.0) == 90.5 &&
           j.value("chargeStatus", false) && j.value("gear", 0) == 1 &&
           j.value("motorTemp", 0) == 28 && j.value("controllerTemp", 0) == 25;
  };
  auto st = wait_status(want, kStartUp);
  const auto all = on(sys_->info_topic());
  ASSERT_TRUE(st) << "no status with power 90.5, charging, gear 1, 1500 rpm, 30 degrees, 28 and 25 "
                     "degrees C; the last: "
                  << (all.empty() ? std::string("none") : all.back().dump());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_NEAR(st->at("timestamp").get<double>(), static_cast<double>(now_ms), 60000.0);
  std::vector<std::string> keys;
  for (const auto & [k, v] : st->items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys.size(), 8u);

  // Brake: the motor runs down, the report follows.
  sys_->sim("sbus throttle=900 steer=992");
  EXPECT_TRUE(wait_status(
    [](const json & j) {
      return j.value("speed", 1.0) == 0.0 && j.value("steeringAngle", 1.0) == 0.0;
    },
    kReach * 2, count()));
  sys_->sim("set charge=0 power=12");
  EXPECT_TRUE(wait_status(
    [](const json & j) {
      return j.value("chargeStatus", true) == false && j.value("power", 0.0) == 12.0;
    },
    kReach, count()));
}

TEST_F(StatusRoad, InjectedFaultsGiveFaultMessagesUntilCleared)
{
  ASSERT_TRUE(wait_status([](const json &) { return true; }, kStartUp))
    << "no status message at all";
  // One controller at a time, each fault raised and cleared in turn.
  struct Expect
  {
    const char * raise;
    int code;
    const char * device;
    const char * name;
    int level;
  } faults[] = {
    {"fault 1028 3", 1028, "BMS", "BMS_HALL_ZERO_ERR", 3},
    {"fault 1101", 1101, "MCU", "MCU_ANGLE_SENSOR_ERR", 1},
    {"fault 1202", 1202, "EPS", "EPS_EEPROM_ERR", 0},
    {"fault 1814", 1814, "VCU", "VCU_CONTROLLER_CURRENT_SENSOR_ERR", 0},
  };
  for (const auto & f : faults) {
    sys_->sim(f.raise);
    auto j = wait_json(
      sys_->fault_topic(), [&](const json & m) { return m.value("code", 0) == f.code; }, kStartUp,
      count());
    ASSERT_TRUE(j) << "no fault message for " << f.code << "; the last: " << recent_faults();
    EXPECT_EQ(j->at("vin"), sys_->options().vid) << f.code;
    EXPECT_EQ(j->at("deviceName"), f.device) << f.code;
    EXPECT_EQ(j->at("msg"), f.name) << f.code;
    EXPECT_EQ(j->at("level"), f.level) << f.code;
    std::vector<std::string> keys;
    for (const auto & [k, v] : j->items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys.size(), 6u) << j->dump();
    sys_->sim("clear " + std::to_string(f.code));
    EXPECT_TRUE(wait_quiet(kStartUp))
      << "fault " << f.code
      << " still reported after it was cleared; the last: " << recent_faults();
  }
}

TEST_F(StatusRoad, RtkFixBecomesThePositionMessage)
{
  // rtk_sim stands still at its base point with RTK quality 4.
  auto pos = wait_json(
    sys_->gps_topic(), [](const json & j) { return j.value("mode", 0) != 0; }, kStartUp);
  ASSERT_TRUE(pos) << "no position message with a fix";
  EXPECT_EQ(pos->at("lat"), "31.2304000");
  EXPECT_EQ(pos->at("lng"), "121.4737000");
  EXPECT_EQ(pos->at("mode"), 3);
  EXPECT_TRUE(pos->at("course").is_string());
  EXPECT_TRUE(pos->at("timestamp").is_number_integer());
}

}  // namespace
