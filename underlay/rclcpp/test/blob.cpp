/*
 * Supplies Fast CDR serialisation callbacks to the type-support lookup for two hand-written
 * messages. Each handle points to a callback table, and the lookup specialisations return the
 * handle for their message type. Both tables carry the same package and type name, so two
 * different layouts meet under one DDS type.
 */
#include "blob.hpp"

#include <fastcdr/Cdr.h>

#include "rosidl_typesupport_fastrtps_cpp/identifier.hpp"
#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"

namespace {

using rclcpp_test::Blob;
using rclcpp_test::ShortBlob;

bool blob_serialize(const void * msg, eprosima::fastcdr::Cdr & cdr)
{
  const auto & blob = *static_cast<const Blob *>(msg);
  cdr << blob.tag;
  cdr << static_cast<uint32_t>(blob.data.size());
  // An empty vector's data() may be null, so the array call is skipped; the count 0 is already
  // written.
  if (!blob.data.empty()) {
    cdr.serializeArray(blob.data.data(), blob.data.size());
  }
  return true;
}

bool blob_deserialize(eprosima::fastcdr::Cdr & cdr, void * msg)
{
  auto & blob = *static_cast<Blob *>(msg);
  uint32_t size = 0;
  cdr >> blob.tag;
  cdr >> size;
  // Both fields are read before the tag is judged, and data stays untouched on refusal. A body
  // that ends early makes Fast CDR's >> throw instead of reaching this return.
  if (blob.tag == rclcpp_test::kRejectedTag) {
    return false;
  }
  blob.data.resize(size);
  if (size > 0) {
    cdr.deserializeArray(blob.data.data(), size);
  }
  return true;
}

uint32_t blob_size(const void * msg)
{
  // 4 bytes of tag, 4 of count, then the payload, which needs no padding: 5 data bytes give 13.
  return static_cast<uint32_t>(8 + static_cast<const Blob *>(msg)->data.size());
}

size_t blob_max_size(bool & full_bounded)
{
  // The vector has no upper limit, so the 8 returned covers just the tag and the count.
  full_bounded = false;
  return 8;
}

bool short_serialize(const void * msg, eprosima::fastcdr::Cdr & cdr)
{
  cdr << static_cast<const ShortBlob *>(msg)->tag;
  return true;
}

bool short_deserialize(eprosima::fastcdr::Cdr & cdr, void * msg)
{
  cdr >> static_cast<ShortBlob *>(msg)->tag;
  return true;
}

uint32_t short_size(const void *) { return 2; }

size_t short_max_size(bool & full_bounded)
{
  full_bounded = true;
  return 2;
}

const message_type_support_callbacks_t blob_callbacks = {
  "rclcpp_test::msg", "Blob", blob_serialize, blob_deserialize, blob_size, blob_max_size,
};
const message_type_support_callbacks_t short_callbacks = {
  "rclcpp_test::msg", "Blob", short_serialize, short_deserialize, short_size, short_max_size,
};

// Registered directly under the Fast CDR identifier: get_message_typesupport_handle()
// hands the handle itself back for that identifier.
const rosidl_message_type_support_t blob_handle = {
  rosidl_typesupport_fastrtps_cpp::typesupport_identifier,
  &blob_callbacks,
  get_message_typesupport_handle_function,
};
const rosidl_message_type_support_t short_handle = {
  rosidl_typesupport_fastrtps_cpp::typesupport_identifier,
  &short_callbacks,
  get_message_typesupport_handle_function,
};

}  // namespace

namespace rosidl_typesupport_cpp {
template <>
const rosidl_message_type_support_t * get_message_type_support_handle<rclcpp_test::Blob>()
{
  return &blob_handle;
}
template <>
const rosidl_message_type_support_t * get_message_type_support_handle<rclcpp_test::ShortBlob>()
{
  return &short_handle;
}
}  // namespace rosidl_typesupport_cpp
