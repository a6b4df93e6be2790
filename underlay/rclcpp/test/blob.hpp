// A hand-written message type with a Fast CDR type support, for the cases the generated
// interfaces cannot show: an unbounded payload, and samples a reader must refuse.
#ifndef RCLCPP_TEST__BLOB_HPP_
#define RCLCPP_TEST__BLOB_HPP_

#include <cstdint>
#include <memory>
#include <vector>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_cpp/message_type_support.hpp"

namespace rclcpp_test {

struct Blob
{
  using SharedPtr = std::shared_ptr<Blob>;
  uint32_t tag = 0;
  std::vector<uint8_t> data;
};

// Blob's deserialiser reports this tag as malformed.
constexpr uint32_t kRejectedTag = 0xBADu;

// Same DDS type name as Blob, but a 2-byte body: too short for a Blob reader.
struct ShortBlob
{
  uint16_t tag = 0;
};

}  // namespace rclcpp_test

namespace rosidl_typesupport_cpp {
template <>
const rosidl_message_type_support_t * get_message_type_support_handle<rclcpp_test::Blob>();
template <>
const rosidl_message_type_support_t * get_message_type_support_handle<rclcpp_test::ShortBlob>();
}  // namespace rosidl_typesupport_cpp

#endif  // RCLCPP_TEST__BLOB_HPP_
