// libFuzzer target for the Fast CDR deserialisers of the three messages, C and C++
// bindings: the bytes any process on the DDS domain can send a reader.
//
// The first input byte splits the rest into two samples. Each sample, encapsulation
// header included, is read as a reader does: into a fresh message, and into a message that
// already holds the other sample. A sample one binding accepts the other must accept too,
// with the same result; an accepted message serialises to get_serialized_size bytes (no
// more than the bound of a bounded type) and reads back, in either byte order, to the
// same bytes. A refused one leaves a message that finalises cleanly. AddressSanitizer,
// LeakSanitizer and UBSan watch the rest; any difference aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "fastcdr/Cdr.h"
#include "fastcdr/FastBuffer.h"
#include "korvane_interfaces/msg/can_frame.h"
#include "korvane_interfaces/msg/can_frame.hpp"
#include "korvane_interfaces/msg/detail/can_frame__rosidl_typesupport_fastrtps_c.h"
#include "korvane_interfaces/msg/detail/can_frame__rosidl_typesupport_fastrtps_cpp.hpp"
#include "korvane_interfaces/msg/detail/mc_ctrl__rosidl_typesupport_fastrtps_c.h"
#include "korvane_interfaces/msg/detail/mc_ctrl__rosidl_typesupport_fastrtps_cpp.hpp"
#include "korvane_interfaces/msg/detail/rtk__rosidl_typesupport_fastrtps_c.h"
#include "korvane_interfaces/msg/detail/rtk__rosidl_typesupport_fastrtps_cpp.hpp"
#include "korvane_interfaces/msg/mc_ctrl.h"
#include "korvane_interfaces/msg/mc_ctrl.hpp"
#include "korvane_interfaces/msg/rtk.h"
#include "korvane_interfaces/msg/rtk.hpp"
#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using eprosima::fastcdr::Cdr;

void check(bool ok, const char * type, const char * what)
{
  if (!ok) {
    std::fprintf(stderr, "cdr_fuzz: %s: %s\n", type, what);
    std::abort();
  }
}

struct Binding
{
  const message_type_support_callbacks_t * cb;
  void * (*create)();
  void (*destroy)(void *);
};

struct Type
{
  const char * name;
  Binding c;
  Binding cpp;
};

const message_type_support_callbacks_t * callbacks(const rosidl_message_type_support_t * ts)
{
  return static_cast<const message_type_support_callbacks_t *>(ts->data);
}

template <typename Msg, Msg * (*Create)(), void (*Destroy)(Msg *)>
Binding c_binding(const rosidl_message_type_support_t * ts)
{
  return {callbacks(ts), [] { return static_cast<void *>(Create()); },
          [](void * m) { Destroy(static_cast<Msg *>(m)); }};
}

template <typename Msg>
Binding cpp_binding(const rosidl_message_type_support_t * ts)
{
  return {callbacks(ts), [] { return static_cast<void *>(new Msg()); },
          [](void * m) { delete static_cast<Msg *>(m); }};
}

const std::vector<Type> & types()
{
  namespace msg = korvane_interfaces::msg;
  static const std::vector<Type> all{
    {"McCtrl",
     c_binding<korvane_interfaces__msg__McCtrl, korvane_interfaces__msg__McCtrl__create,
               korvane_interfaces__msg__McCtrl__destroy>(
       ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_fastrtps_c,
                                                         korvane_interfaces, msg, McCtrl)()),
     cpp_binding<msg::McCtrl>(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
       rosidl_typesupport_fastrtps_cpp, korvane_interfaces, msg, McCtrl)())},
    {"CanFrame",
     c_binding<korvane_interfaces__msg__CanFrame, korvane_interfaces__msg__CanFrame__create,
               korvane_interfaces__msg__CanFrame__destroy>(
       ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_fastrtps_c,
                                                         korvane_interfaces, msg, CanFrame)()),
     cpp_binding<msg::CanFrame>(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
       rosidl_typesupport_fastrtps_cpp, korvane_interfaces, msg, CanFrame)())},
    {"Rtk",
     c_binding<korvane_interfaces__msg__Rtk, korvane_interfaces__msg__Rtk__create,
               korvane_interfaces__msg__Rtk__destroy>(
       ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(rosidl_typesupport_fastrtps_c,
                                                         korvane_interfaces, msg, Rtk)()),
     cpp_binding<msg::Rtk>(ROSIDL_TYPESUPPORT_INTERFACE__MESSAGE_SYMBOL_NAME(
       rosidl_typesupport_fastrtps_cpp, korvane_interfaces, msg, Rtk)())},
  };
  return all;
}

// As the middleware's reader: the encapsulation header gives the byte order.
bool decode(const Binding & b, const Bytes & wire, void * msg)
{
  if (wire.size() < 4) {
    return false;
  }
  Bytes copy(wire);
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char *>(copy.data()), copy.size());
  Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
  try {
    cdr.read_encapsulation();
  } catch (const std::exception &) {
    return false;
  }
  // The callback itself must not throw: an exception here ends the run.
  return b.cb->cdr_deserialize(cdr, msg);
}

Bytes encode(const Type & t, const Binding & b, const void * msg, Cdr::Endianness order)
{
  eprosima::fastcdr::FastBuffer buffer;
  Cdr cdr(buffer, order, Cdr::DDS_CDR);
  cdr.serialize_encapsulation();
  check(b.cb->cdr_serialize(msg, cdr), t.name, "an accepted message does not serialise");
  const auto * begin = reinterpret_cast<const uint8_t *>(buffer.getBuffer());
  Bytes wire(begin, begin + cdr.getSerializedDataLength());
  check(wire.size() - 4 == b.cb->get_serialized_size(msg), t.name,
        "serialised size differs from get_serialized_size");
  bool bounded = false;
  const size_t max = b.cb->max_serialized_size(bounded);
  check(!bounded || wire.size() - 4 <= max, t.name, "a bounded type exceeds its bound");
  return wire;
}

struct Outcome
{
  bool accepted = false;
  Bytes little;  // the accepted message serialised little-endian
};

// Reads `wire` into `msg`, and checks what an accepted message reads back as.
Outcome read_into(const Type & t, const Binding & b, const Bytes & wire, void * msg)
{
  Outcome out;
  out.accepted = decode(b, wire, msg);
  if (!out.accepted) {
    return out;
  }
  out.little = encode(t, b, msg, Cdr::LITTLE_ENDIANNESS);
  const Bytes big = encode(t, b, msg, Cdr::BIG_ENDIANNESS);
  for (const Bytes * form : {static_cast<const Bytes *>(&out.little), &big}) {
    void * back = b.create();
    check(decode(b, *form, back), t.name, "its own serialised form is refused");
    check(encode(t, b, back, Cdr::LITTLE_ENDIANNESS) == out.little, t.name,
          "the round trip changes the message");
    b.destroy(back);
  }
  return out;
}

Outcome read_fresh(const Type & t, const Binding & b, const Bytes & wire)
{
  void * msg = b.create();
  Outcome out = read_into(t, b, wire, msg);
  b.destroy(msg);
  return out;
}

void run(const Type & t, const Bytes & first, const Bytes & second)
{
  for (const Bytes * wire : {&first, &second}) {
    const Outcome c = read_fresh(t, t.c, *wire);
    const Outcome cpp = read_fresh(t, t.cpp, *wire);
    check(c.accepted == cpp.accepted, t.name, "C and C++ bindings disagree on acceptance");
    check(c.little == cpp.little, t.name, "C and C++ bindings read different messages");
  }
  // A message read twice holds the second sample alone, whatever the first left in it.
  for (const Binding * b : {&t.c, &t.cpp}) {
    void * msg = b->create();
    decode(*b, first, msg);
    const Outcome again = read_into(t, *b, second, msg);
    b->destroy(msg);
    const Outcome alone = read_fresh(t, *b, second);
    check(again.accepted == alone.accepted, t.name, "a used message changes acceptance");
    check(again.little == alone.little, t.name, "a used message keeps part of the first");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size == 0) {
    return 0;
  }
  const size_t split = 1 + static_cast<size_t>(data[0]) * (size - 1) / 255;
  const Bytes first(data + 1, data + split);
  const Bytes second(data + split, data + size);
  for (const Type & t : types()) {
    run(t, first, second);
  }
  return 0;
}
