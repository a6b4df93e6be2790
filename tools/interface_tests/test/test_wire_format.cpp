// The serialised form of the three messages, byte for byte, and the dispatcher that hands
// out their type supports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_interfaces/msg/rtk.hpp"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_cpp/message_type_support.hpp"
#include "rosidl_typesupport_cpp/type_support_map.h"
#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"

#include "cdr_wire.hpp"

using cdr_wire::Bytes;
using cdr_wire::library_loaded;
using korvane_interfaces::msg::CanFrame;
using korvane_interfaces::msg::McCtrl;
using korvane_interfaces::msg::Rtk;

namespace {
// Goes through the dispatcher by identifier, so each helper below also exercises that lookup. If
// the dispatcher has no handle for the identifier the result is null, and serialize and
// deserialize pass that on without checking it.
template <typename T>
const message_type_support_callbacks_t * callbacks()
{
  const auto * dispatch = rosidl_typesupport_cpp::get_message_type_support_handle<T>();
  const auto * ts = get_message_typesupport_handle(dispatch, "rosidl_typesupport_fastrtps_cpp");
  return ts == nullptr ? nullptr : static_cast<const message_type_support_callbacks_t *>(ts->data);
}

// T picks both the callbacks and the message pointer, so the two cannot be mismatched. The result
// is the body alone: its first byte is the first field, with no encapsulation header ahead of it.
template <typename T>
Bytes serialize(const T & msg)
{
  return cdr_wire::serialize_body(callbacks<T>(), &msg);
}

// Decodes into the caller's object in place, so whatever out already holds is part of the test;
// RoundTrips uses this with a pre-filled sequence.
template <typename T>
bool deserialize(const Bytes & body, T & out)
{
  return cdr_wire::deserialize_body(callbacks<T>(), body, &out);
}

// The two non-zero fields make the expected bytes readable: brake gives 0x01 at offset 0, and
// angle_speed 120 gives 0x78 0x00 at offset 8, low byte first.
McCtrl safe_command()
{
  McCtrl m;
  m.brake = 1;
  m.gear = 0;
  m.rpm = 0;
  m.angle = 0.0f;
  m.angle_speed = 120;
  m.sweep = false;
  return m;
}

}  // namespace

TEST(WireFormat, WorkedExamples)
{
  EXPECT_EQ(Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00}),
            serialize(safe_command()));

  CanFrame frame;
  frame.id = 0x401;
  frame.data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  frame.dlc = 8;
  // Four bytes of id (0x401 becomes 01 04 00 00), a four-byte element count, eight data bytes and
  // dlc make 17.
  EXPECT_EQ(Bytes({0x01, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                   0x55, 0x66, 0x77, 0x08}),
            serialize(frame));

  // data and dlc are independent fields.
  CanFrame empty;
  empty.id = 0x1821E5F1;
  empty.dlc = 8;
  // An empty sequence still writes its zero count, so the body is 4 + 4 + 1 = 9 bytes.
  EXPECT_EQ(Bytes({0xF1, 0xE5, 0x21, 0x18, 0x00, 0x00, 0x00, 0x00, 0x08}), serialize(empty));

  Rtk fix;
  fix.lat = 1.0;
  fix.lon = -2.0;
  fix.head = 0.5f;
  fix.speed = 3.0f;
  fix.p_quality = 4;
  fix.h_quality = -1;
  // Both doubles come first, then four 4-byte fields, so nothing needs padding: 2 * 8 + 4 * 4 =
  // 32. The -1 of h_quality shows as four 0xFF bytes.
  EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00,
                   0x40, 0x40, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
            serialize(fix));
}

TEST(WireFormat, SizesAndBounds)
{
  struct Case
  {
    const message_type_support_callbacks_t * cb;
    size_t max;
    bool bounded;
  };
  // For CanFrame the 9 is no upper limit: it covers id, count and dlc with no elements, which is
  // why its bounded flag must come back false. The frame below already takes 17.
  for (const Case & c : {Case{callbacks<McCtrl>(), 11, true}, Case{callbacks<Rtk>(), 32, true},
                         Case{callbacks<CanFrame>(), 9, false}}) {
    bool full_bounded = false;
    EXPECT_EQ(c.max, c.cb->max_serialized_size(full_bounded));
    EXPECT_EQ(c.bounded, full_bounded);
  }
  CanFrame frame;
  frame.data.assign(8, 0xAA);
  EXPECT_EQ(17u, callbacks<CanFrame>()->get_serialized_size(&frame));
  McCtrl cmd;
  EXPECT_EQ(11u, callbacks<McCtrl>()->get_serialized_size(&cmd));
  EXPECT_STREQ("korvane_interfaces::msg", callbacks<McCtrl>()->message_namespace_);
  EXPECT_STREQ("CanFrame", callbacks<CanFrame>()->message_name_);
}

TEST(WireFormat, RoundTrips)
{
  McCtrl cmd;
  cmd.brake = 0;
  cmd.gear = 1;
  cmd.rpm = 500;
  cmd.angle = -12.5f;
  cmd.angle_speed = 300;
  cmd.sweep = true;
  McCtrl cmd_back;
  ASSERT_TRUE(deserialize(serialize(cmd), cmd_back));
  EXPECT_EQ(cmd, cmd_back);

  for (size_t n : {0u, 1u, 8u, 300u}) {
    CanFrame frame;
    frame.id = 0x0CF11E05;
    // For n = 300 this wraps to 44 while data keeps 300 elements. The round trip must still hold,
    // because the element count travels separately from dlc.
    frame.dlc = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
      frame.data.push_back(static_cast<uint8_t>(i * 7));
    }
    CanFrame back;
    back.data = {1, 2, 3};  // replaced, not appended to
    ASSERT_TRUE(deserialize(serialize(frame), back)) << n;
    EXPECT_EQ(frame, back) << n;
  }

  Rtk fix;
  // Exact comparison works for these decimals, since the stored bits are carried over and never
  // converted.
  fix.lat = 30.52876543;
  fix.lon = 114.35712348;
  fix.head = 87.3f;
  fix.speed = 1.5f;
  fix.p_quality = 4;
  fix.h_quality = 5;
  Rtk fix_back;
  ASSERT_TRUE(deserialize(serialize(fix), fix_back));
  EXPECT_EQ(fix, fix_back);
}

TEST(WireFormat, AnyNonZeroSweepByteIsTrue)
{
  for (uint8_t b : {0x01, 0x02, 0x80, 0xFF}) {
    McCtrl back;
    // The last of the 11 bytes is sweep, and the rest is the body of safe_command().
    ASSERT_TRUE(deserialize(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0, b}, back));
    EXPECT_TRUE(back.sweep) << int(b);
  }
  McCtrl back;
  ASSERT_TRUE(deserialize(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0, 0}, back));
  EXPECT_FALSE(back.sweep);
}

TEST(WireFormat, MalformedPayloadsAreRejected)
{
  const Bytes frame_body{0x01, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                         0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
  // A count far past the end must not size an allocation, nor read past the payload.
  const std::vector<Bytes> bad_frames{
    {0x01, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
    {0x01, 0x04, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
     0x08},
    Bytes(frame_body.begin(), frame_body.end() - 1),
    Bytes(frame_body.begin(), frame_body.begin() + 6),
    {},
  };
  // The second body is the subtle one: its count of 9 fits the nine bytes left, but takes the dlc
  // byte as data and leaves none for dlc. The last three end before dlc, inside the count, and
  // before id.
  for (const Bytes & body : bad_frames) {
    CanFrame out;
    EXPECT_FALSE(deserialize(body, out)) << body.size();
  }
  // Tries each proper prefix of an 11-byte body; at n = 10 just the sweep byte is missing.
  for (size_t n = 0; n < 11; ++n) {
    McCtrl out;
    const Bytes full{1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0, 0};
    EXPECT_FALSE(deserialize(Bytes(full.begin(), full.begin() + n), out)) << n;
  }
  Rtk out;
  // One byte short of the 32 that Rtk needs.
  EXPECT_FALSE(deserialize(Bytes(31, 0), out));
}

TEST(Construction, DefaultsAreZero)
{
  // Declared without an initialiser, so the zeros have to come from the message's own constructor.
  const McCtrl cmd;
  EXPECT_EQ(0, cmd.brake + cmd.gear + cmd.rpm + cmd.angle_speed);
  EXPECT_EQ(0.0f, cmd.angle);
  EXPECT_FALSE(cmd.sweep);
  const CanFrame frame;
  EXPECT_EQ(0u, frame.id);
  EXPECT_EQ(0, frame.dlc);
  EXPECT_TRUE(frame.data.empty());
  const Rtk fix;
  EXPECT_EQ(0.0, fix.lat + fix.lon);
  EXPECT_EQ(0.0f, fix.head + fix.speed);
  EXPECT_EQ(0, fix.p_quality + fix.h_quality);
}

// Runs last in this file: it watches the libraries come in.
TEST(Dispatcher, OffersBothTypeSupportsInOrderAndLoadsEachOnFirstRequest)
{
  const auto * dispatch = rosidl_typesupport_cpp::get_message_type_support_handle<Rtk>();
  ASSERT_NE(nullptr, dispatch);
  EXPECT_STREQ("rosidl_typesupport_cpp", dispatch->typesupport_identifier);
  const auto * map =
    static_cast<const rosidl_typesupport_cpp::type_support_map_t *>(dispatch->data);
  // Must stop the test on failure, as the entries at 0 and 1 are read next.
  ASSERT_EQ(2u, map->size);
  EXPECT_STREQ("korvane_interfaces", map->package_name);
  EXPECT_STREQ("rosidl_typesupport_fastrtps_cpp", map->typesupport_identifier[0]);
  EXPECT_STREQ("rosidl_typesupport_introspection_cpp", map->typesupport_identifier[1]);

  const char * introspection = "libkorvane_interfaces__rosidl_typesupport_introspection_cpp.so";
  // Holds only while nothing in this process has requested the introspection support, so a test
  // that does so must not run earlier.
  EXPECT_FALSE(library_loaded(introspection));
  const auto * ts =
    get_message_typesupport_handle(dispatch, "rosidl_typesupport_introspection_cpp");
  ASSERT_NE(nullptr, ts);
  EXPECT_STREQ("rosidl_typesupport_introspection_cpp", ts->typesupport_identifier);
  EXPECT_TRUE(library_loaded(introspection));
  // Asked again, the same handle comes back from the library already loaded.
  EXPECT_EQ(ts, get_message_typesupport_handle(dispatch, "rosidl_typesupport_introspection_cpp"));

  const auto * fast = get_message_typesupport_handle(dispatch, "rosidl_typesupport_fastrtps_cpp");
  ASSERT_NE(nullptr, fast);
  EXPECT_STREQ("rosidl_typesupport_fastrtps_cpp", fast->typesupport_identifier);
  // An identifier outside the map yields null, the case callbacks() tests for.
  EXPECT_EQ(nullptr, get_message_typesupport_handle(dispatch, "rosidl_typesupport_opensplice_cpp"));
}
