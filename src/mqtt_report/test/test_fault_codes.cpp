/*
 * Pins the fault catalogue, the active set and the fault message to literal expectations written
 * out here, so that a change to a code, name, key order or layout shows up as a failure. The name
 * lists and ranges drive one sweep over the whole catalogue, and the other tests cover unknown
 * codes, levels, text encoding and the set's behaviour. All of them work on the program's real
 * global objects, which the fixture resets after each test so that the order of the tests does not
 * matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_codes.hpp"

namespace {

// The names are a wire contract with the fleet server: pinned here, per range.
const std::vector<std::string> kBmsNames = {
  "BMS_TEMP_HIGH_ERR",      "BMS_TEMP_LOW_ERR",         "BMS_TEMP_DIFF_BIG_ERR",
  "BMS_VOL_HIGH_ERR",       "BMS_VOL_LOW_ERR",          "BMS_VOL_DIFF_OVER_ERR",
  "BMS_CHA_CURR_OVER_ERR",  "BMS_DISCHA_CURR_OVER_ERR", "BMS_ISOLATION_ERR",
  "BMS_CHA_POW_OVER_ERR",   "BMS_DISCHA_POW_OVER_ERR",  "BMS_SOC_LOW_ERR",
  "BMS_CONT_ADHENSION_ERR", "BMS_CONT_INVALID_ERR",     "BMS_PRECHA_ERR",
  "BMS_INTER_COM_ERR",      "BMS_EXTER_COM_ERR",        "BMS_DISCHA_VOL_LOW_ERR",
  "BMS_CHA_VOL_LOW_ERR",    "BMS_HIGH_LEVEL_ERR",       "BMS_CHA_TEMP_LOW_ERR",
  "BMS_WIRES_ERR",          "BMS_TEMP_SENSOR_ERR",      "BMS_CAP_WARN_INFO_ERR",
  "BMS_INTER_TEMP_ERR",     "BMS_HEATING_MOD_ERR",      "BMS_CHAR_STATUS_ERR",
  "BMS_HALL_ZERO_ERR"};
// Index i stands for code 1101 + i. The first and tenth names are equal on purpose, as codes 1101
// and 1110 share one name.
const std::vector<std::string> kMcuNames = {
  "MCU_ANGLE_SENSOR_ERR", "MCU_OVER_VOL_ERR",     "MCU_UNDER_VOL_ERR",       "MCU_STALL_ERR",
  "MCU_VOLTAGE_ERR",      "MCU_OVER_TEMP_ERR",    "MCU_PEDAL_START_ERR",     "MCU_RESET_ERR",
  "MCU_THROTTLE_ERR",     "MCU_ANGLE_SENSOR_ERR", "MCU_MOTOR_OVER_TEMP_ERR", "MCU_CUR_SENSOR_ERR"};
// Index i stands for code 1201 + i, the same index that selects the unit's error byte in
// epsErrorCode.
const std::vector<std::string> kEpsNames = {
  "EPS_NO_EXTER_OSC_ERR",        "EPS_EEPROM_ERR",
  "EPS_MISS_STEERING_ANGLE_ERR", "EPS_MAIN_TORQUE_BREAK_ERR",
  "EPS_MAIN_TORQUE_OUTPUT_ERR",  "EPS_SUB_TORQUE_BREAK_ERR",
  "EPS_SUB_TORQUE_OUTPUT_ERR",   "EPS_MS_TORQUE_DIFF_OVER_ERR",
  "EPS_MOTOR_NO_ASSIST_ERR",     "EPS_OVER_CURR_ERR",
  "EPS_MOTOR_CURR_ERR",          "EPS_BUS_CURR_ERR",
  "EPS_MOTOR_VOL_ERR",           "EPS_THERMAL_ERR",
  "EPS_STEERING_ANGLE_OVER_ERR", "EPS_XOR_CHECK_ERR",
  "EPS_MIN_GEAR_BREAK_ERR",      "EPS_MED_GEAR_BREAK_ERR"};
// Index i stands for code 1701 + i, 114 names in all. The decoder fills indexes 0 to 63 from one
// frame and 64 to 113 from another, so a name inserted in the middle would shift the meaning of
// every later bit.
const std::vector<std::string> kVcuNames = {"VCU_EMERGENCY_STOP_ERR",
                                            "VCU_EEPROM_ERR",
                                            "VCU_BATTERY_VOL_VERY_LOW_ERR",
                                            "VCU_BATTERY_VOL_HIGH_ERR",
                                            "VCU_PRECHARGE_1_ERR",
                                            "VCU_KEY_SWITCH_VOL_ERR",
                                            "VCU_CPU_12V_ERR",
                                            "VCU_DRIVE_12V_ERR",
                                            "VCU_VDD1_VOL_ERR",
                                            "VCU_M1_MOS_SHORT_ERR",
                                            "VCU_M2_MOS_SHORT_ERR",
                                            "VCU_M3_MOS_SHORT_ERR",
                                            "VCU_M4_MOS_SHORT_ERR",
                                            "VCU_M5_MOS_SHORT_ERR",
                                            "VCU_RELAY1_CONN_ERR",
                                            "VCU_VDD1_SHORT_ERR",
                                            "VCU_M1_SHORT_ERR",
                                            "VCU_M2_SHORT_ERR",
                                            "VCU_M3_SHORT_ERR",
                                            "VCU_M4_SHORT_ERR",
                                            "VCU_M5_SHORT_ERR",
                                            "VCU_CAN_MASTER_DISCONNECT_ERR",
                                            "VCU_THROTTLE_CONN_ERR",
                                            "VCU_HIGH_PEDAL_STALL_ERR",
                                            "VCU_SPEED_LIMIT_THROTTLE_ERR",
                                            "VCU_TEMP_SENSOR_ABNORMAL_ERR",
                                            "VCU_CURRENT_ADC_ERR",
                                            "VCU_M1_OPEN_ERR",
                                            "VCU_M2_OPEN_ERR",
                                            "VCU_M3_OPEN_ERR",
                                            "VCU_M4_OPEN_ERR",
                                            "VCU_M5_OPEN_ERR",
                                            "VCU_M1_OVERLOAD_ERR",
                                            "VCU_M2_OVERLOAD_ERR",
                                            "VCU_M3_OVERLOAD_ERR",
                                            "VCU_M4_OVERLOAD_ERR",
                                            "VCU_M5_OVERLOAD_ERR",
                                            "VCU_OUT1_OPEN_ERR",
                                            "VCU_OUT2_OPEN_ERR",
                                            "VCU_OUT3_OPEN_ERR",
                                            "VCU_OUT4_OPEN_ERR",
                                            "VCU_OUT5_OPEN_ERR",
                                            "VCU_OUT6_OPEN_ERR",
                                            "VCU_OUT7_OPEN_ERR",
                                            "VCU_OUT1_SHORT_ERR",
                                            "VCU_OUT2_SHORT_ERR",
                                            "VCU_OUT3_SHORT_ERR",
                                            "VCU_OUT4_SHORT_ERR",
                                            "VCU_OUT5_SHORT_ERR",
                                            "VCU_OUT6_SHORT_ERR",
                                            "VCU_OUT7_SHORT_ERR",
                                            "VCU_M1_MOS_OVERHEAT_ERR",
                                            "VCU_M1_HIGH_TEMP_ERR",
                                            "VCU_MODEL_PARAM_ERR",
                                            "VCU_NO_CLEAN_WATER_ERR",
                                            "VCU_DIRTY_WATER_FULL_ERR",
                                            "VCU_SEAT_SWITCH_OPEN_ERR",
                                            "VCU_TURN_SPEED_LIMIT_ERR",
                                            "VCU_M2_UNDERVOLTAGE_ERR",
                                            "VCU_M3_UNDERVOLTAGE_ERR",
                                            "VCU_M1_UNDERVOLTAGE_ERR",
                                            "VCU_BATTERY_VOL_VERY_HIGH_ERR",
                                            "VCU_BATTERY_VOL_EXTREME_HIGH_ERR",
                                            "VCU_BATTERY_VOL_EXTREME_LOW_ERR",
                                            "VCU_M1_PHASE_A_OPEN_ERR",
                                            "VCU_M1_PHASE_B_OPEN_ERR",
                                            "VCU_VDD2_VOL_ERR",
                                            "VCU_RELAY2_CONN_ERR",
                                            "VCU_VDD2_SHORT_ERR",
                                            "VCU_M6_MOS_ERR",
                                            "VCU_M7_MOS_ERR",
                                            "VCU_M8_MOS_ERR",
                                            "VCU_M6_SHORT_ERR",
                                            "VCU_M7_SHORT_ERR",
                                            "VCU_M8_SHORT_ERR",
                                            "VCU_M6_OVERLOAD_ERR",
                                            "VCU_M7_OVERLOAD_ERR",
                                            "VCU_M8_OVERLOAD_ERR",
                                            "VCU_M1_TEMP_SENSOR_ERR",
                                            "VCU_M2_TEMP_SENSOR_ERR",
                                            "VCU_M3_TEMP_SENSOR_ERR",
                                            "VCU_ELECTRIC_BRAKE_OPEN_ERR",
                                            "VCU_ELECTROMAGNETIC_BRAKE_SHORT_ERR",
                                            "VCU_PRECHARGE_2_ERR",
                                            "VCU_SPEED_LIMIT_THROTTLE_FAULT_ERR",
                                            "VCU_HORN_OPEN_ERR",
                                            "VCU_HORN_SHORT_ERR",
                                            "VCU_CLEAN_WATER_LED_OPEN_ERR",
                                            "VCU_CLEAN_WATER_LED_SHORT_ERR",
                                            "VCU_DIRTY_WATER_LED_OPEN_ERR",
                                            "VCU_DIRTY_WATER_LED_SHORT_ERR",
                                            "VCU_WARNING_LIGHT_OPEN_ERR",
                                            "VCU_WARNING_LIGHT_SHORT_ERR",
                                            "VCU_SOLENOID_VALVE_OPEN_ERR",
                                            "VCU_SOLENOID_VALVE_SHORT_ERR",
                                            "VCU_FAULT_LIGHT_OPEN_ERR",
                                            "VCU_FAULT_LIGHT_SHORT_ERR",
                                            "VCU_WATER_PUMP_OPEN_ERR",
                                            "VCU_WATER_PUMP_SHORT_ERR",
                                            "VCU_HEADLIGHT_OPEN_ERR",
                                            "VCU_HEADLIGHT_SHORT_ERR",
                                            "VCU_LIGHT_STRIP_OPEN_ERR",
                                            "VCU_LIGHT_STRIP_SHORT_ERR",
                                            "VCU_CLEANER_PUMP_OPEN_ERR",
                                            "VCU_CLEANER_PUMP_SHORT_ERR",
                                            "VCU_M2_MOS_OVERHEAT_ERR",
                                            "VCU_M2_MOS_HIGH_TEMP_ERR",
                                            "VCU_M3_MOS_OVERHEAT_ERR",
                                            "VCU_M3_MOS_HIGH_TEMP_ERR",
                                            "VCU_RELAY1_DISCONNECT_ERR",
                                            "VCU_RELAY2_DISCONNECT_ERR",
                                            "VCU_CONTROLLER_LOW_TEMP_ERR",
                                            "VCU_CONTROLLER_SEVERE_LOW_TEMP_ERR",
                                            "VCU_CONTROLLER_CURRENT_SENSOR_ERR"};

// Describes a block of consecutive codes of one device. The last code is not stored, since it
// follows from the number of names: 1101 with 12 names ends at 1112.
struct Range
{
  // Code of names[0]; each following name belongs to the next code.
  int first;
  const char * device;
  // Points at one of the lists above, which live as long as the program, so nothing is copied or
  // freed.
  const std::vector<std::string> * names;
};
// The gaps between the blocks, such as 1029 to 1100, belong to no device. The test of unknown
// codes probes their edges.
const Range kRanges[] = {
  {1001, "BMS", &kBmsNames},
  {1101, "MCU", &kMcuNames},
  {1201, "EPS", &kEpsNames},
  {1701, "VCU", &kVcuNames},
};

// Joins the text by hand instead of using the JSON library, so that the expected layout does not
// come from the code under test. Nothing is escaped here: a caller whose vehicle id contains
// quotes or backslashes must pass it already escaped. Level and time are strings for the same
// reason, and appear without quotes because the message carries them as numbers.
std::string expectedJson(const std::string & vin, const std::string & device, int code,
                         const std::string & name, const std::string & level,
                         const std::string & ts)
{
  // Four spaces of indent, one space after each colon and no newline after the closing brace. The
  // comparison covers the full string, so a difference in white space fails too.
  return "{\n    \"vin\": \"" + vin + "\",\n    \"deviceName\": \"" + device +
         "\",\n    \"code\": " + std::to_string(code) + ",\n    \"msg\": \"" + name +
         "\",\n    \"level\": " + level + ",\n    \"timestamp\": " + ts + "\n}";
}

// Needed because the active set and the catalogue are globals that keep their contents from one
// test to the next within a process.
class FaultCodes : public ::testing::Test
{
protected:
  // Runs even when a fatal assertion ended the test early, so a failing test does not spoil the
  // ones after it.
  void TearDown() override
  {
    vehicle_error_code.errorCodes.clear();
    // Clearing the set leaves the levels alone, so they are put back separately. Otherwise the
    // level 2 that one test stores for 1001 would break the sweep, which expects 0, if it ran
    // later.
    for (auto & entry : faultMap) {
      entry.second.level = 0;
    }
  }
};

}  // namespace

// Walks each range from its first code and compares the complete message. Swapped rows, a wrong
// device or a renamed fault therefore fail at the exact code.
TEST_F(FaultCodes, EveryCodeGivesItsDeviceAndNameInKeyOrder)
{
  std::size_t total = 0;
  for (const auto & r : kRanges) {
    for (std::size_t i = 0; i < r.names->size(); ++i) {
      const int code = r.first + static_cast<int>(i);
      // Fatal on purpose: generateFaultJson would throw for a missing code and hide which one it
      // was.
      ASSERT_EQ(faultMap.count(code), 1u) << code;
      // The time has 13 digits and does not fit 32 bits, so a narrowing on the way to the text
      // would show.
      EXPECT_EQ(generateFaultJson(code, "V01", 1718000000123),
                expectedJson("V01", r.device, code, (*r.names)[i], "0", "1718000000123"));
      ++total;
    }
  }
  // Guards the lists in this file: a name lost from one of them would shorten the loop without
  // failing anything inside it.
  EXPECT_EQ(total, 172u);
  // The loop proves that the expected codes exist, and the size proves that there are no others.
  EXPECT_EQ(faultMap.size(), 172u);  // nothing outside the four ranges
}

TEST_F(FaultCodes, UnknownCodesThrowAndAreNotAdded)
{
  // Next to zero and a negative value, these are the codes just outside each range: 1000 and 1029
  // around the first, 1100 and 1113 around the second, 1200 and 1219, then 1700 and 1815.
  for (const int code : {0, -1, 1000, 1029, 1100, 1113, 1200, 1219, 1700, 1815}) {
    // A try block instead of EXPECT_THROW, because the text of the exception is checked as well as
    // its type.
    try {
      generateFaultJson(code, "V01", 1);
      // Records the failure without leaving the loop, so the remaining codes are still tried.
      ADD_FAILURE() << code << " did not throw";
    } catch (const std::runtime_error & e) {
      EXPECT_STREQ(e.what(), "错误码不存在") << code;
    }
    // The same codes must be refused for writing, with a return value this time instead of an
    // exception.
    EXPECT_FALSE(updateFaultLevel(code, 1)) << code;
  }
  // Would fail if either function looked codes up with the subscript operator, which inserts the
  // missing key.
  EXPECT_EQ(faultMap.size(), 172u);
}

TEST_F(FaultCodes, SharedNameOfTheTwoAngleSensorFaults)
{
  // The two faults look the same in "msg", so only "code" separates them for a receiver.
  EXPECT_EQ(faultMap.at(1101).name, faultMap.at(1110).name);
  // The descriptions do differ. They are not part of the message, which is why they are checked on
  // the entries directly.
  EXPECT_EQ(faultMap.at(1101).description, "控制器辨识角度传感器失败");
  EXPECT_EQ(faultMap.at(1110).description, "角度传感器故障");
  EXPECT_EQ(faultMap.at(1001).description, "温度过高");
  // Covers the remaining descriptions only for being present, and prints the code of an empty one.
  for (const auto & entry : faultMap) {
    EXPECT_FALSE(entry.second.description.empty()) << entry.first;
  }
}

TEST_F(FaultCodes, LevelBelongsToTheEntryAndSurvivesRemoval)
{
  // Stored before the fault is active, which works because the level sits in the catalogue and not
  // in the set.
  ASSERT_TRUE(updateFaultLevel(1001, 2));
  vehicle_error_code.addErrorCode(1001);
  // The fault goes and comes back without a new level. The message below must still say 2, the
  // value from before the removal.
  vehicle_error_code.removeErrorCode(1001);
  vehicle_error_code.addErrorCode(1001);
  EXPECT_EQ(generateFaultJson(1001, "V01", 5),
            expectedJson("V01", "BMS", 1001, "BMS_TEMP_HIGH_ERR", "2", "5"));

  // Negative levels and times are passed through unchanged, as neither is checked against a range.
  // 1814 is also the last code of the catalogue.
  ASSERT_TRUE(updateFaultLevel(1814, -7));
  EXPECT_EQ(generateFaultJson(1814, "V01", -3),
            expectedJson("V01", "VCU", 1814, "VCU_CONTROLLER_CURRENT_SENSOR_ERR", "-7", "-3"));
}

TEST_F(FaultCodes, VehicleIdIsWrittenRawAndMustBeUtf8)
{
  EXPECT_EQ(generateFaultJson(1201, "粤B·12345", 1),
            expectedJson("粤B·12345", "EPS", 1201, "EPS_NO_EXTER_OSC_ERR", "0", "1"));
  // The id holds a quote, a backslash and a line break. The expected argument spells their JSON
  // escapes, each backslash doubled once more for C++, because expectedJson inserts it unchanged.
  EXPECT_EQ(generateFaultJson(1201, "a\"b\\c\n", 1),
            expectedJson("a\\\"b\\\\c\\n", "EPS", 1201, "EPS_NO_EXTER_OSC_ERR", "0", "1"));
  // The bytes FF and FE cannot occur in UTF-8. The exception comes from the library when the text
  // is written, so it is a type_error and not the runtime_error of an unknown code.
  EXPECT_THROW(generateFaultJson(1201, std::string("V\xff\xfe"), 1), nlohmann::json::type_error);
}

TEST_F(FaultCodes, ActiveSetIsOrderedWithoutDuplicatesAndLive)
{
  // Taken once, before anything is added. The later checks read through this same reference, so
  // they would fail if the getter handed out a copy.
  const std::set<int> & live = vehicle_error_code.getAllErrorCodes();
  vehicle_error_code.addErrorCode(1705);
  vehicle_error_code.addErrorCode(1001);
  vehicle_error_code.addErrorCode(1205);
  // A second insertion of 1001, which must not appear twice.
  vehicle_error_code.addErrorCode(1001);
  // Removing a code that is not active must have no effect; the decoders depend on this when they
  // clear whole ranges.
  vehicle_error_code.removeErrorCode(1102);
  // Ascending order in spite of the insertion order 1705, 1001, 1205. The fault timer sends its
  // messages in this order.
  EXPECT_EQ(std::vector<int>(live.begin(), live.end()), (std::vector<int>{1001, 1205, 1705}));
  vehicle_error_code.removeErrorCode(1205);
  EXPECT_EQ(std::vector<int>(live.begin(), live.end()), (std::vector<int>{1001, 1705}));
}

TEST_F(FaultCodes, SteeringErrorBytesInCodeOrder)
{
  // Written out again so that sorting or editing the real table is noticed. The position carries
  // the meaning: 0x14 at index 1 is code 1202 and 0x12 at index 2 is 1203.
  const uint8_t expected[18] = {0x10, 0x14, 0x12, 0x21, 0x22, 0x23, 0x24, 0x25, 0x32,
                                0x33, 0x35, 0x37, 0x43, 0x46, 0x51, 0x55, 0x61, 0x62};
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(epsErrorCode[i], expected[i]) << "index " << i;
  }
}
