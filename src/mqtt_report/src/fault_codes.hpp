// Fault catalogue of the four controllers, the set of faults active now, and
// the fault message sent for each active code.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

struct FaultInfo
{
  std::string device;       // "BMS", "MCU", "EPS" or "VCU"
  std::string name;         // sent as "msg"
  std::string description;  // kept with the entry, never sent
  int level;
};

struct ErrorCodeSet
{
  std::set<int> errorCodes;

  void addErrorCode(int code) { errorCodes.insert(code); }
  // The catalogue entry keeps its level: a fault that comes back reports it.
  void removeErrorCode(int code) { errorCodes.erase(code); }
  const std::set<int> & getAllErrorCodes() const { return errorCodes; }
};

// The active codes; only codes that have a catalogue entry may go in, since
// generateFaultJson throws for the others.
extern ErrorCodeSet vehicle_error_code;

// Every code the controllers can report, 172 entries. Look codes up with
// find/count only: the table never grows.
extern std::unordered_map<int, FaultInfo> faultMap;

// Steering-unit error byte of fault code 1201 + index.
extern const uint8_t epsErrorCode[18];

// Stores the level in the code's entry; false when the code has none.
bool updateFaultLevel(int code, int level);

// The fault message of one code. Throws std::runtime_error for a code without
// an entry, and the JSON library's type_error for a vehicle id that is not
// valid UTF-8.
std::string generateFaultJson(int code, const std::string & vid, int64_t timestamp);
