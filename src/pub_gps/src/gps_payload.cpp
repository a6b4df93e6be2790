#include "gps_payload.hpp"

#include <chrono>
#include <iomanip>
#include <locale>
#include <sstream>

// Json::FastWriter is deprecated in newer jsoncpp releases; its exact output
// (no whitespace, trailing line feed) is what the backend expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>

namespace {

std::string fixed_text(double value, int decimals)
{
  std::ostringstream out;
  out.imbue(std::locale::classic());  // a global locale must not add digit grouping
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

}  // namespace

int32_t mode_from_quality(int32_t p_quality)
{
  if (p_quality == 5) {
    return 2;
  }
  if (p_quality == 4) {
    return 3;
  }
  return p_quality;
}

std::string lng_text(double lng) { return fixed_text(lng, 7); }

std::string lat_text(double lat) { return fixed_text(lat, 7); }

std::string course_text(float course) { return fixed_text(course, 1); }

std::string position_json(const GpsMes & mes, int64_t timestamp_ms)
{
  Json::Value root(Json::objectValue);
  root["lng"] = lng_text(mes.lng);
  root["lat"] = lat_text(mes.lat);
  root["course"] = course_text(mes.course);
  root["mode"] = Json::Value(static_cast<Json::Int>(mes.mode));
  root["timestamp"] = Json::Value(static_cast<Json::Int64>(timestamp_ms));
  Json::FastWriter writer;
  return writer.write(root);
}

#pragma GCC diagnostic pop

int64_t current_timestamp_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}
