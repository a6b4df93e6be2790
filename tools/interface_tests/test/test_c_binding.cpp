// The C binding of the three messages: its dispatcher, and its Fast CDR form byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvane_interfaces/msg/can_frame.h"
#include "korvane_interfaces/msg/mc_ctrl.h"
#include "korvane_interfaces/msg/rtk.h"
#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_typesupport_c/type_support_map.h"
#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

#include "cdr_wire.hpp"

using cdr_wire::Bytes;

namespace {
// The destroy function is part of the type, so the deleter holds no state and a message cannot be
// paired with another type's destroy function.
template <typename T, void (*Destroy)(T *)>
struct Destroyer
{
  void operator()(T * msg) const { Destroy(msg); }
};
using McCtrlPtr = std::unique_ptr<
  korvane_interfaces__msg__McCtrl,
  Destroyer<korvane_interfaces__msg__McCtrl, korvane_interfaces__msg__McCtrl__destroy>>;
using CanFramePtr = std::unique_ptr<
  korvane_interfaces__msg__CanFrame,
  Destroyer<korvane_interfaces__msg__CanFrame, korvane_interfaces__msg__CanFrame__destroy>>;
using RtkPtr =
  std::unique_ptr<korvane_interfaces__msg__Rtk,
                  Destroyer<korvane_interfaces__msg__Rtk, korvane_interfaces__msg__Rtk__destroy>>;

// The create functions return an initialised message on the heap. Tests set only the fields they
// care about and count on the others being zero.
McCtrlPtr new_mc_ctrl() { return McCtrlPtr(korvane_interfaces__msg__McCtrl__create()); }
CanFramePtr new_can_frame() { return CanFramePtr(korvane_interfaces__msg__CanFrame__create()); }
RtkPtr new_rtk() { return RtkPtr(korvane_interfaces__msg__Rtk__create()); }

const rosidl_message_type_support_t * mc_ctrl_ts()
{
  return ROSIDL_GET_MSG_TYPE_SUPPORT(korvane_interfaces, msg, McCtrl);
}
const rosidl_message_type_support_t * can_frame_ts()
{
  return ROSIDL_GET_MSG_TYPE_SUPPORT(korvane_interfaces, msg, CanFrame);
}
const rosidl_message_type_support_t * rtk_ts()
{
  return ROSIDL_GET_MSG_TYPE_SUPPORT(korvane_interfaces, msg, Rtk);
}

// Goes from the dispatcher's handle to the Fast CDR callbacks, or null if that type support cannot
// be found. The first call loads the fastrtps library, so no test that uses this may run before
// CDispatcher.
const message_type_support_callbacks_t * callbacks(const rosidl_message_type_support_t * dispatch)
{
  const auto * ts = get_message_typesupport_handle(dispatch, "rosidl_typesupport_fastrtps_c");
  return ts == nullptr ? nullptr : static_cast<const message_type_support_callbacks_t *>(ts->data);
}

Bytes serialize(const rosidl_message_type_support_t * dispatch, const void * msg)
{
  // The handle must resolve: serialize_body calls through the pointer straight away.
  return cdr_wire::serialize_body(callbacks(dispatch), msg);
}

bool deserialize(const rosidl_message_type_support_t * dispatch, const Bytes & body, void * out)
{
  return cdr_wire::deserialize_body(callbacks(dispatch), body, out);
}

// Replaces the frame's data with a copy owned by the frame. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void set_data(korvane_interfaces__msg__CanFrame & frame, const Bytes & data)
{
  // init overwrites the sequence's pointer, so the old array has to be released first or it would
  // leak.
  rosidl_runtime_c__uint8__Sequence__fini(&frame.data);
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&frame.data, data.size()));
  // With no bytes the pointers may be null, and memcpy must not be given null even for a length of
  // zero.
  if (!data.empty()) {
    std::memcpy(frame.data.data, data.data(), data.size());
  }
}

using cdr_wire::library_loaded;

// brake is the first byte, angle_speed 120 is 78 00 at bytes 8 and 9, and sweep is the last byte.
// The 11 bytes hold no padding.
const Bytes kSafeCommand{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00};
// Id 0x401 is 01 04 00 00, then comes the element count 08 00 00 00, eight data bytes from 00 to
// 77, and dlc 08: 4 + 4 + 8 + 1 = 17 bytes.
const Bytes kFrame401{0x01, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
}  // namespace

// Runs first in this file: it watches the concrete type supports come in.
TEST(CDispatcher, OffersBothTypeSupportsInOrderAndLoadsEachOnFirstRequest)
{
  const char * fastrtps = "libkorvane_interfaces__rosidl_typesupport_fastrtps_c.so";
  const char * introspection = "libkorvane_interfaces__rosidl_typesupport_introspection_c.so";
  const auto * dispatch = rtk_ts();
  ASSERT_NE(nullptr, dispatch);
  EXPECT_STREQ("rosidl_typesupport_c", dispatch->typesupport_identifier);
  const auto * map = static_cast<const rosidl_typesupport_c__type_support_map_t *>(dispatch->data);
  ASSERT_EQ(2u, map->size);
  EXPECT_STREQ("korvane_interfaces", map->package_name);
  EXPECT_STREQ("rosidl_typesupport_fastrtps_c", map->typesupport_identifier[0]);
  EXPECT_STREQ("rosidl_typesupport_introspection_c", map->typesupport_identifier[1]);
  // Holds only while nothing in this process has asked for a concrete type support, so running the
  // tests in another order would break it.
  EXPECT_FALSE(library_loaded(fastrtps));
  EXPECT_FALSE(library_loaded(introspection));

  // The second entry of the map is requested first. That shows a request loads just the library it
  // names, not those listed before it.
  const auto * intro =
    get_message_typesupport_handle(dispatch, "rosidl_typesupport_introspection_c");
  ASSERT_NE(nullptr, intro);
  EXPECT_STREQ("rosidl_typesupport_introspection_c", intro->typesupport_identifier);
  const auto * members =
    static_cast<const rosidl_typesupport_introspection_c__MessageMembers *>(intro->data);
  EXPECT_STREQ("korvane_interfaces__msg", members->message_namespace_);
  EXPECT_STREQ("Rtk", members->message_name_);
  EXPECT_TRUE(library_loaded(introspection));
  EXPECT_FALSE(library_loaded(fastrtps));
  // Asked again, the same handle comes back from the library already loaded.
  EXPECT_EQ(intro, get_message_typesupport_handle(dispatch, "rosidl_typesupport_introspection_c"));

  const auto * fast = get_message_typesupport_handle(dispatch, "rosidl_typesupport_fastrtps_c");
  ASSERT_NE(nullptr, fast);
  EXPECT_STREQ("rosidl_typesupport_fastrtps_c", fast->typesupport_identifier);
  EXPECT_TRUE(library_loaded(fastrtps));

  // Asked for its own identifier, the dispatcher returns itself. An identifier outside its map
  // gives null.
  EXPECT_EQ(dispatch, get_message_typesupport_handle(dispatch, "rosidl_typesupport_c"));
  EXPECT_EQ(nullptr, get_message_typesupport_handle(dispatch, "rosidl_typesupport_opensplice_c"));
}

TEST(CWireFormat, WorkedExamples)
{
  // gear, rpm, angle and sweep stay as created, so the zero bytes in kSafeCommand also check the
  // defaults.
  auto cmd = new_mc_ctrl();
  cmd->brake = 1;
  cmd->angle_speed = 120;
  EXPECT_EQ(kSafeCommand, serialize(mc_ctrl_ts(), cmd.get()));

  auto frame = new_can_frame();
  frame->id = 0x401;
  set_data(*frame, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  frame->dlc = 8;
  EXPECT_EQ(kFrame401, serialize(can_frame_ts(), frame.get()));

  // data and dlc are independent fields.
  auto empty = new_can_frame();
  // The id is written low byte first as F1 E5 21 18. The count is 0, so dlc follows it directly
  // and still says 8.
  empty->id = 0x1821E5F1;
  empty->dlc = 8;
  EXPECT_EQ(Bytes({0xF1, 0xE5, 0x21, 0x18, 0x00, 0x00, 0x00, 0x00, 0x08}),
            serialize(can_frame_ts(), empty.get()));

  // The doubles fill bytes 0 to 15, the floats 16 to 23 and the two integers 24 to 31. 1.0 ends in
  // F0 3F, -2.0 in C0, 0.5f is 00 00 00 3F, and -1 is four FF bytes.
  auto fix = new_rtk();
  fix->lat = 1.0;
  fix->lon = -2.0;
  fix->head = 0.5f;
  fix->speed = 3.0f;
  fix->p_quality = 4;
  fix->h_quality = -1;
  EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00,
                   0x40, 0x40, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
            serialize(rtk_ts(), fix.get()));
}

TEST(CWireFormat, SizesAndBounds)
{
  // For CanFrame the maximum counts the unbounded data as empty: 4 for the id, 4 for the count and
  // 1 for dlc give 9. bounded is false there, so 9 is no upper limit for a real frame.
  struct Case
  {
    const message_type_support_callbacks_t * cb;
    size_t max;
    bool bounded;
    const char * name;
  };
  for (const Case & c : {Case{callbacks(mc_ctrl_ts()), 11, true, "McCtrl"},
                         Case{callbacks(rtk_ts()), 32, true, "Rtk"},
                         Case{callbacks(can_frame_ts()), 9, false, "CanFrame"}}) {
    // Output parameter of max_serialized_size, so it can be checked only after that call. Starting
    // at false, it must be set for the bounded types.
    bool full_bounded = false;
    EXPECT_EQ(c.max, c.cb->max_serialized_size(full_bounded)) << c.name;
    EXPECT_EQ(c.bounded, full_bounded) << c.name;
    // The DDS type name is the one of the C++ binding.
    EXPECT_STREQ("korvane_interfaces::msg", c.cb->message_namespace_);
    EXPECT_STREQ(c.name, c.cb->message_name_);
  }
  auto frame = new_can_frame();
  set_data(*frame, Bytes(8, 0xAA));
  // The size of this very message, 4 + 4 + 8 + 1 = 17, without the encapsulation header.
  EXPECT_EQ(17u, callbacks(can_frame_ts())->get_serialized_size(frame.get()));
}

TEST(CWireFormat, RoundTrips)
{
  auto cmd = new_mc_ctrl();
  cmd->gear = 1;
  cmd->rpm = 500;
  cmd->angle = -12.5f;
  cmd->angle_speed = 300;
  cmd->sweep = true;
  auto cmd_back = new_mc_ctrl();
  ASSERT_TRUE(deserialize(mc_ctrl_ts(), serialize(mc_ctrl_ts(), cmd.get()), cmd_back.get()));
  EXPECT_TRUE(korvane_interfaces__msg__McCtrl__are_equal(cmd.get(), cmd_back.get()));

  // Covers the empty sequence, one element, eight, and a count that needs a second byte: 300 is 2C
  // 01 00 00. dlc then wraps to 300 - 256 = 44, which is fine because it is not tied to the data
  // length.
  for (size_t n : {0u, 1u, 8u, 300u}) {
    auto frame = new_can_frame();
    frame->id = 0x0CF11E05;
    frame->dlc = static_cast<uint8_t>(n);
    Bytes data;
    for (size_t i = 0; i < n; ++i) {
      // Neighbouring bytes differ, so a shifted or reordered copy shows. Values wrap at 256: i =
      // 37 gives 259, stored as 3.
      data.push_back(static_cast<uint8_t>(i * 7));
    }
    set_data(*frame, data);
    auto back = new_can_frame();
    set_data(*back, {1, 2, 3});  // replaced, not appended to
    ASSERT_TRUE(deserialize(can_frame_ts(), serialize(can_frame_ts(), frame.get()), back.get()))
      << n;
    EXPECT_TRUE(korvane_interfaces__msg__CanFrame__are_equal(frame.get(), back.get())) << n;
  }

  auto fix = new_rtk();
  // These decimals have no exact binary form, but serialising copies the bits without arithmetic,
  // so exact equality still holds.
  fix->lat = 30.52876543;
  fix->lon = 114.35712348;
  fix->head = 87.3f;
  fix->speed = 1.5f;
  fix->p_quality = 4;
  fix->h_quality = 5;
  auto fix_back = new_rtk();
  ASSERT_TRUE(deserialize(rtk_ts(), serialize(rtk_ts(), fix.get()), fix_back.get()));
  EXPECT_TRUE(korvane_interfaces__msg__Rtk__are_equal(fix.get(), fix_back.get()));
}

TEST(CWireFormat, AnyNonZeroSweepByteIsTrue)
{
  for (uint8_t b : {0x00, 0x01, 0x02, 0x80, 0xFF}) {
    Bytes body = kSafeCommand;
    // sweep is the last byte on the wire. A raw byte other than 0 or 1 can be put there only by
    // editing the body, not through the message.
    body.back() = b;
    auto back = new_mc_ctrl();
    ASSERT_TRUE(deserialize(mc_ctrl_ts(), body, back.get()));
    EXPECT_EQ(b != 0, back->sweep) << int(b);
  }
}

TEST(CWireFormat, MalformedPayloadsAreRejected)
{
  // In order: a count of 0xFFFFFFFF; a count of 9 with 9 bytes left, which uses up the dlc byte as
  // data and leaves none for dlc; a body without dlc; one cut inside the count; and an empty one.
  const std::vector<Bytes> bad_frames{
    {0x01, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
    {0x01, 0x04, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
     0x08},
    Bytes(kFrame401.begin(), kFrame401.end() - 1),
    Bytes(kFrame401.begin(), kFrame401.begin() + 6),
    {},
  };
  for (const Bytes & body : bad_frames) {
    auto out = new_can_frame();
    // Gives the output a capacity of 3 beforehand, which is why the limit below is never under 3
    // even for an empty body.
    set_data(*out, {1, 2, 3});
    EXPECT_FALSE(deserialize(can_frame_ts(), body, out.get())) << body.size();
    // A count from the wire never sizes an allocation beyond the bytes that arrived.
    EXPECT_LE(out->data.capacity, std::max<size_t>(body.size(), 3)) << body.size();
  }
  // Tries each proper prefix, from 0 bytes up to 10, where just the sweep byte is missing.
  for (size_t n = 0; n < kSafeCommand.size(); ++n) {
    auto out = new_mc_ctrl();
    EXPECT_FALSE(
      deserialize(mc_ctrl_ts(), Bytes(kSafeCommand.begin(), kSafeCommand.begin() + n), out.get()))
      << n;
  }
  // One byte short of the 32 an Rtk needs.
  auto out = new_rtk();
  EXPECT_FALSE(deserialize(rtk_ts(), Bytes(31, 0), out.get()));
}
