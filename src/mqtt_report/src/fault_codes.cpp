/*
 * Turns four constant tables into one lookup map from fault code to device, name, description and
 * current level, built once before main runs. The decoder puts codes into the active set and
 * stores their levels here, and the fault timer later walks that set and asks for one JSON message
 * per code. The set says whether a fault is active and the map says how it is described, so a
 * message needs both to agree on which codes exist. The set and the levels change at run time and
 * carry no lock, so their users must not run in parallel.
 */
#include "fault_codes.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// Plain pointers to string literals keep the tables constant-initialised, so they are complete
// before buildCatalogue reads them during start-up. A row type holding std::string members would
// need constructors to run first.
struct CatalogueEntry
{
  // Must be unique across all four tables, because it becomes the map key and a repeated key is
  // dropped silently.
  int code;
  // Not unique: 1101 and 1110 carry the same name, so a receiver has to tell these two apart by
  // the code.
  const char * name;
  const char * description;
};

// clang-format off
const CatalogueEntry kBms[] = {
  {1001, "BMS_TEMP_HIGH_ERR", "温度过高"},
  {1002, "BMS_TEMP_LOW_ERR", "温度过低"},
  {1003, "BMS_TEMP_DIFF_BIG_ERR", "温差过大"},
  {1004, "BMS_VOL_HIGH_ERR", "电压过高"},
  {1005, "BMS_VOL_LOW_ERR", "电压过低"},
  {1006, "BMS_VOL_DIFF_OVER_ERR", "压差过大"},
  {1007, "BMS_CHA_CURR_OVER_ERR", "充电过流"},
  {1008, "BMS_DISCHA_CURR_OVER_ERR", "放电过流"},
  {1009, "BMS_ISOLATION_ERR", "绝缘故障"},
  {1010, "BMS_CHA_POW_OVER_ERR", "充电功率超限"},
  {1011, "BMS_DISCHA_POW_OVER_ERR", "放电功率超限"},
  {1012, "BMS_SOC_LOW_ERR", "电量过低"},
  {1013, "BMS_CONT_ADHENSION_ERR", "继电器粘连"},
  {1014, "BMS_CONT_INVALID_ERR", "继电器失效"},
  {1015, "BMS_PRECHA_ERR", "预充故障"},
  {1016, "BMS_INTER_COM_ERR", "内部通信故障"},
  {1017, "BMS_EXTER_COM_ERR", "外部通信故障"},
  {1018, "BMS_DISCHA_VOL_LOW_ERR", "放电电压过低"},
  {1019, "BMS_CHA_VOL_LOW_ERR", "充电电压过低"},
  {1020, "BMS_HIGH_LEVEL_ERR", "高等级故障"},
  {1021, "BMS_CHA_TEMP_LOW_ERR", "充电温度过低"},
  {1022, "BMS_WIRES_ERR", "采样线故障"},
  {1023, "BMS_TEMP_SENSOR_ERR", "温度传感器故障"},
  {1024, "BMS_CAP_WARN_INFO_ERR", "容量预警"},
  {1025, "BMS_INTER_TEMP_ERR", "内部温度异常"},
  {1026, "BMS_HEATING_MOD_ERR", "加热模块故障"},
  {1027, "BMS_CHAR_STATUS_ERR", "充电状态异常"},
  {1028, "BMS_HALL_ZERO_ERR", "霍尔零点异常"},
};

// Row n belongs to bit n of the fault word that decodeMcuStatus1 reads, so bit 3 is 1104. There
// are 12 rows for 16 bits, and the decoder consults the catalogue to leave out the rest. Adding a
// row for 1113 would therefore be enough to make bit 12 start raising a fault.
const CatalogueEntry kMcu[] = {
  {1101, "MCU_ANGLE_SENSOR_ERR", "控制器辨识角度传感器失败"},
  {1102, "MCU_OVER_VOL_ERR", "过压"},
  {1103, "MCU_UNDER_VOL_ERR", "欠压"},
  {1104, "MCU_STALL_ERR", "堵转"},
  {1105, "MCU_VOLTAGE_ERR", "电压异常"},
  {1106, "MCU_OVER_TEMP_ERR", "控制器过温"},
  {1107, "MCU_PEDAL_START_ERR", "踏板启动故障"},
  {1108, "MCU_RESET_ERR", "控制器复位"},
  {1109, "MCU_THROTTLE_ERR", "油门故障"},
  {1110, "MCU_ANGLE_SENSOR_ERR", "角度传感器故障"},
  {1111, "MCU_MOTOR_OVER_TEMP_ERR", "电机过温"},
  {1112, "MCU_CUR_SENSOR_ERR", "电流传感器故障"},
};

// Row i pairs with epsErrorCode[i], and decodeEpsStatus adds 1201 + i without looking in the
// catalogue. Both lists must keep 18 entries in the same order, or an error byte is reported under
// the wrong name.
const CatalogueEntry kEps[] = {
  {1201, "EPS_NO_EXTER_OSC_ERR", "无外部晶振"},
  {1202, "EPS_EEPROM_ERR", "存储器故障"},
  {1203, "EPS_MISS_STEERING_ANGLE_ERR", "转向角丢失"},
  {1204, "EPS_MAIN_TORQUE_BREAK_ERR", "主扭矩传感器断线"},
  {1205, "EPS_MAIN_TORQUE_OUTPUT_ERR", "主扭矩输出异常"},
  {1206, "EPS_SUB_TORQUE_BREAK_ERR", "副扭矩传感器断线"},
  {1207, "EPS_SUB_TORQUE_OUTPUT_ERR", "副扭矩输出异常"},
  {1208, "EPS_MS_TORQUE_DIFF_OVER_ERR", "主副扭矩差超限"},
  {1209, "EPS_MOTOR_NO_ASSIST_ERR", "电机无助力"},
  {1210, "EPS_OVER_CURR_ERR", "过流"},
  {1211, "EPS_MOTOR_CURR_ERR", "电机电流异常"},
  {1212, "EPS_BUS_CURR_ERR", "母线电流异常"},
  {1213, "EPS_MOTOR_VOL_ERR", "电机电压异常"},
  {1214, "EPS_THERMAL_ERR", "过热"},
  {1215, "EPS_STEERING_ANGLE_OVER_ERR", "转向角超限"},
  {1216, "EPS_XOR_CHECK_ERR", "异或校验错误"},
  {1217, "EPS_MIN_GEAR_BREAK_ERR", "低挡断线"},
  {1218, "EPS_MED_GEAR_BREAK_ERR", "中挡断线"},
};

// The codes run from 1701 to 1814 without a gap because the decoder adds a bit number to a first
// code and checks nothing. One frame covers 1701 to 1764 and the other 1765 to 1814. If a row were
// missing, its bit would still put the code into the active set and generateFaultJson would throw
// for it.
const CatalogueEntry kVcu[] = {
  {1701, "VCU_EMERGENCY_STOP_ERR", "紧急停止"},
  {1702, "VCU_EEPROM_ERR", "存储器故障"},
  {1703, "VCU_BATTERY_VOL_VERY_LOW_ERR", "电池电压很低"},
  {1704, "VCU_BATTERY_VOL_HIGH_ERR", "电池电压过高"},
  {1705, "VCU_PRECHARGE_1_ERR", "预充1故障"},
  {1706, "VCU_KEY_SWITCH_VOL_ERR", "钥匙开关电压异常"},
  {1707, "VCU_CPU_12V_ERR", "CPU 12V电源异常"},
  {1708, "VCU_DRIVE_12V_ERR", "驱动12V电源异常"},
  {1709, "VCU_VDD1_VOL_ERR", "VDD1电压异常"},
  {1710, "VCU_M1_MOS_SHORT_ERR", "M1 MOS管短路"},
  {1711, "VCU_M2_MOS_SHORT_ERR", "M2 MOS管短路"},
  {1712, "VCU_M3_MOS_SHORT_ERR", "M3 MOS管短路"},
  {1713, "VCU_M4_MOS_SHORT_ERR", "M4 MOS管短路"},
  {1714, "VCU_M5_MOS_SHORT_ERR", "M5 MOS管短路"},
  {1715, "VCU_RELAY1_CONN_ERR", "继电器1连接故障"},
  {1716, "VCU_VDD1_SHORT_ERR", "VDD1短路"},
  {1717, "VCU_M1_SHORT_ERR", "M1短路"},
  {1718, "VCU_M2_SHORT_ERR", "M2短路"},
  {1719, "VCU_M3_SHORT_ERR", "M3短路"},
  {1720, "VCU_M4_SHORT_ERR", "M4短路"},
  {1721, "VCU_M5_SHORT_ERR", "M5短路"},
  {1722, "VCU_CAN_MASTER_DISCONNECT_ERR", "CAN主机断开"},
  {1723, "VCU_THROTTLE_CONN_ERR", "油门连接故障"},
  {1724, "VCU_HIGH_PEDAL_STALL_ERR", "高踏板保护"},
  {1725, "VCU_SPEED_LIMIT_THROTTLE_ERR", "限速油门异常"},
  {1726, "VCU_TEMP_SENSOR_ABNORMAL_ERR", "温度传感器异常"},
  {1727, "VCU_CURRENT_ADC_ERR", "电流采样故障"},
  {1728, "VCU_M1_OPEN_ERR", "M1开路"},
  {1729, "VCU_M2_OPEN_ERR", "M2开路"},
  {1730, "VCU_M3_OPEN_ERR", "M3开路"},
  {1731, "VCU_M4_OPEN_ERR", "M4开路"},
  {1732, "VCU_M5_OPEN_ERR", "M5开路"},
  {1733, "VCU_M1_OVERLOAD_ERR", "M1过载"},
  {1734, "VCU_M2_OVERLOAD_ERR", "M2过载"},
  {1735, "VCU_M3_OVERLOAD_ERR", "M3过载"},
  {1736, "VCU_M4_OVERLOAD_ERR", "M4过载"},
  {1737, "VCU_M5_OVERLOAD_ERR", "M5过载"},
  {1738, "VCU_OUT1_OPEN_ERR", "输出1开路"},
  {1739, "VCU_OUT2_OPEN_ERR", "输出2开路"},
  {1740, "VCU_OUT3_OPEN_ERR", "输出3开路"},
  {1741, "VCU_OUT4_OPEN_ERR", "输出4开路"},
  {1742, "VCU_OUT5_OPEN_ERR", "输出5开路"},
  {1743, "VCU_OUT6_OPEN_ERR", "输出6开路"},
  {1744, "VCU_OUT7_OPEN_ERR", "输出7开路"},
  {1745, "VCU_OUT1_SHORT_ERR", "输出1短路"},
  {1746, "VCU_OUT2_SHORT_ERR", "输出2短路"},
  {1747, "VCU_OUT3_SHORT_ERR", "输出3短路"},
  {1748, "VCU_OUT4_SHORT_ERR", "输出4短路"},
  {1749, "VCU_OUT5_SHORT_ERR", "输出5短路"},
  {1750, "VCU_OUT6_SHORT_ERR", "输出6短路"},
  {1751, "VCU_OUT7_SHORT_ERR", "输出7短路"},
  {1752, "VCU_M1_MOS_OVERHEAT_ERR", "M1 MOS管过热"},
  {1753, "VCU_M1_HIGH_TEMP_ERR", "M1温度过高"},
  {1754, "VCU_MODEL_PARAM_ERR", "车型参数错误"},
  {1755, "VCU_NO_CLEAN_WATER_ERR", "清水箱缺水"},
  {1756, "VCU_DIRTY_WATER_FULL_ERR", "污水箱已满"},
  {1757, "VCU_SEAT_SWITCH_OPEN_ERR", "座椅开关断开"},
  {1758, "VCU_TURN_SPEED_LIMIT_ERR", "转弯限速"},
  {1759, "VCU_M2_UNDERVOLTAGE_ERR", "M2欠压"},
  {1760, "VCU_M3_UNDERVOLTAGE_ERR", "M3欠压"},
  {1761, "VCU_M1_UNDERVOLTAGE_ERR", "M1欠压"},
  {1762, "VCU_BATTERY_VOL_VERY_HIGH_ERR", "电池电压很高"},
  {1763, "VCU_BATTERY_VOL_EXTREME_HIGH_ERR", "电池电压极高"},
  {1764, "VCU_BATTERY_VOL_EXTREME_LOW_ERR", "电池电压极低"},
  {1765, "VCU_M1_PHASE_A_OPEN_ERR", "M1 A相开路"},
  {1766, "VCU_M1_PHASE_B_OPEN_ERR", "M1 B相开路"},
  {1767, "VCU_VDD2_VOL_ERR", "VDD2电压异常"},
  {1768, "VCU_RELAY2_CONN_ERR", "继电器2连接故障"},
  {1769, "VCU_VDD2_SHORT_ERR", "VDD2短路"},
  {1770, "VCU_M6_MOS_ERR", "M6 MOS管故障"},
  {1771, "VCU_M7_MOS_ERR", "M7 MOS管故障"},
  {1772, "VCU_M8_MOS_ERR", "M8 MOS管故障"},
  {1773, "VCU_M6_SHORT_ERR", "M6短路"},
  {1774, "VCU_M7_SHORT_ERR", "M7短路"},
  {1775, "VCU_M8_SHORT_ERR", "M8短路"},
  {1776, "VCU_M6_OVERLOAD_ERR", "M6过载"},
  {1777, "VCU_M7_OVERLOAD_ERR", "M7过载"},
  {1778, "VCU_M8_OVERLOAD_ERR", "M8过载"},
  {1779, "VCU_M1_TEMP_SENSOR_ERR", "M1温度传感器故障"},
  {1780, "VCU_M2_TEMP_SENSOR_ERR", "M2温度传感器故障"},
  {1781, "VCU_M3_TEMP_SENSOR_ERR", "M3温度传感器故障"},
  {1782, "VCU_ELECTRIC_BRAKE_OPEN_ERR", "电刹车开路"},
  {1783, "VCU_ELECTROMAGNETIC_BRAKE_SHORT_ERR", "电磁刹车短路"},
  {1784, "VCU_PRECHARGE_2_ERR", "预充2故障"},
  {1785, "VCU_SPEED_LIMIT_THROTTLE_FAULT_ERR", "限速油门故障"},
  {1786, "VCU_HORN_OPEN_ERR", "喇叭开路"},
  {1787, "VCU_HORN_SHORT_ERR", "喇叭短路"},
  {1788, "VCU_CLEAN_WATER_LED_OPEN_ERR", "清水指示灯开路"},
  {1789, "VCU_CLEAN_WATER_LED_SHORT_ERR", "清水指示灯短路"},
  {1790, "VCU_DIRTY_WATER_LED_OPEN_ERR", "污水指示灯开路"},
  {1791, "VCU_DIRTY_WATER_LED_SHORT_ERR", "污水指示灯短路"},
  {1792, "VCU_WARNING_LIGHT_OPEN_ERR", "警示灯开路"},
  {1793, "VCU_WARNING_LIGHT_SHORT_ERR", "警示灯短路"},
  {1794, "VCU_SOLENOID_VALVE_OPEN_ERR", "电磁阀开路"},
  {1795, "VCU_SOLENOID_VALVE_SHORT_ERR", "电磁阀短路"},
  {1796, "VCU_FAULT_LIGHT_OPEN_ERR", "故障灯开路"},
  {1797, "VCU_FAULT_LIGHT_SHORT_ERR", "故障灯短路"},
  {1798, "VCU_WATER_PUMP_OPEN_ERR", "水泵开路"},
  {1799, "VCU_WATER_PUMP_SHORT_ERR", "水泵短路"},
  {1800, "VCU_HEADLIGHT_OPEN_ERR", "前大灯开路"},
  {1801, "VCU_HEADLIGHT_SHORT_ERR", "前大灯短路"},
  {1802, "VCU_LIGHT_STRIP_OPEN_ERR", "灯带开路"},
  {1803, "VCU_LIGHT_STRIP_SHORT_ERR", "灯带短路"},
  {1804, "VCU_CLEANER_PUMP_OPEN_ERR", "清洗泵开路"},
  {1805, "VCU_CLEANER_PUMP_SHORT_ERR", "清洗泵短路"},
  {1806, "VCU_M2_MOS_OVERHEAT_ERR", "M2 MOS管过热"},
  {1807, "VCU_M2_MOS_HIGH_TEMP_ERR", "M2 MOS管温度过高"},
  {1808, "VCU_M3_MOS_OVERHEAT_ERR", "M3 MOS管过热"},
  {1809, "VCU_M3_MOS_HIGH_TEMP_ERR", "M3 MOS管温度过高"},
  {1810, "VCU_RELAY1_DISCONNECT_ERR", "继电器1断开"},
  {1811, "VCU_RELAY2_DISCONNECT_ERR", "继电器2断开"},
  {1812, "VCU_CONTROLLER_LOW_TEMP_ERR", "控制器低温"},
  {1813, "VCU_CONTROLLER_SEVERE_LOW_TEMP_ERR", "控制器严重低温"},
  {1814, "VCU_CONTROLLER_CURRENT_SENSOR_ERR", "控制器电流传感器故障"},
};
// clang-format on

template <std::size_t N>
void addEntries(std::unordered_map<int, FaultInfo> & map, const char * device,
                const CatalogueEntry (&entries)[N])
{
  // The table is taken by reference to an array, so its length is part of the type and no separate
  // row count has to be kept up to date.
  for (const auto & e : entries) {
    // On a repeated code emplace keeps the earlier entry and reports nothing. Level 0 stands until
    // updateFaultLevel stores another; the steering and VCU decoders store none, so their faults
    // are sent with 0.
    map.emplace(e.code, FaultInfo{device, e.name, e.description, 0});
  }
}

// Yields 28 + 12 + 18 + 114 = 172 entries. The tests check this total, so a new row needs a change
// there too.
std::unordered_map<int, FaultInfo> buildCatalogue()
{
  std::unordered_map<int, FaultInfo> map;
  addEntries(map, "BMS", kBms);
  addEntries(map, "MCU", kMcu);
  addEntries(map, "EPS", kEps);
  addEntries(map, "VCU", kVcu);
  return map;
}

}  // namespace

// Defined in this order: the set is built before the catalogue.
ErrorCodeSet vehicle_error_code;
// Filled during dynamic initialisation, so a global in another source file must not read it from
// its own initialiser: the order between source files is not fixed. It is not const because the
// level inside each entry changes as frames arrive.
std::unordered_map<int, FaultInfo> faultMap = buildCatalogue();

// Not in ascending order: 0x14 (1202) precedes 0x12 (1203).
const uint8_t epsErrorCode[18] = {0x10, 0x14, 0x12, 0x21, 0x22, 0x23, 0x24, 0x25, 0x32,
                                  0x33, 0x35, 0x37, 0x43, 0x46, 0x51, 0x55, 0x61, 0x62};

// Changes only the catalogue entry and leaves the active set alone, so raising a fault with a
// level takes a call to addErrorCode as well. The level is stored as given, without a range check.
bool updateFaultLevel(int code, int level)
{
  // The subscript operator would insert an empty entry for an unknown code, and later lookups
  // would then take that code for a catalogued one.
  const auto it = faultMap.find(code);
  if (it == faultMap.end()) {
    return false;
  }
  // Overwrites the previous level, which otherwise outlives the fault itself.
  it->second.level = level;
  return true;
}

// Does not ask whether the fault is active: any catalogued code gives a message, with the level
// stored at the moment of the call.
std::string generateFaultJson(int code, const std::string & vid, int64_t timestamp)
{
  const auto it = faultMap.find(code);
  if (it == faultMap.end()) {
    // The tests compare this text exactly, so changing it means changing them.
    throw std::runtime_error("错误码不存在");
  }
  // The ordered variant writes keys in the order they are assigned below, while plain
  // nlohmann::json would sort them by name. The assignments are thus the wire order and must not
  // be rearranged.
  nlohmann::ordered_json j;
  // The key is "vin" although the value comes from the setting called vid.
  j["vin"] = vid;
  j["deviceName"] = it->second.device;
  j["code"] = code;
  j["msg"] = it->second.name;
  j["level"] = it->second.level;
  j["timestamp"] = timestamp;
  return j.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}
