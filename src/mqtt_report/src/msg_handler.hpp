// Decoding of the controllers' status and fault frames into the status record
// and the active-fault set, and the status message built from the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane_interfaces/msg/can_frame.hpp"

struct GeneralMsg
{
  float power;
  bool chargeStatus;
  int gear;
  float speed;
  float steeringAngle;
  int motorTemp;
  int controllerTemp;
  int64_t timestamp;  // set by the status timer, never by the decoder
};

// The vehicle's status as last decoded; all zero before the first frame.
extern GeneralMsg info_report;

// Decodes one frame from can_data into info_report, vehicle_error_code and the
// fault levels. Unknown identifiers, and frames shorter than their layout, are
// ignored.
void Msg_Handler(std::shared_ptr<korvane_interfaces::msg::CanFrame> msg);

// The status message of a record, timestamp included as it stands.
std::string pack_general_info_to_json(const GeneralMsg & msg);

// System-clock milliseconds since the Unix epoch, truncated.
int64_t getCurrentTimestampMs();
