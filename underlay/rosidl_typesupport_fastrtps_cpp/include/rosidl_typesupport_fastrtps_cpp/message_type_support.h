// Callbacks of a Fast CDR type support: what the middleware layer needs to put one
// message on the wire and take it off again.
#ifndef ROSIDL_TYPESUPPORT_FASTRTPS_CPP__MESSAGE_TYPE_SUPPORT_H_
#define ROSIDL_TYPESUPPORT_FASTRTPS_CPP__MESSAGE_TYPE_SUPPORT_H_

#include <cstddef>
#include <cstdint>

#include <fastcdr/Cdr.h>

typedef struct message_type_support_callbacks_t
{
  // "pkg::msg" and "Type": together they make the DDS type name pkg::msg::dds_::Type_.
  const char * message_namespace_;
  const char * message_name_;
  // The body only: the caller writes and reads the 4-byte encapsulation header.
  bool (*cdr_serialize)(const void * untyped_ros_message, eprosima::fastcdr::Cdr & cdr);
  // False on a malformed or truncated body; the message is then left in a valid state.
  bool (*cdr_deserialize)(eprosima::fastcdr::Cdr & cdr, void * untyped_ros_message);
  // Size of the body of this message, without the encapsulation header.
  uint32_t (*get_serialized_size)(const void * untyped_ros_message);
  // Largest body size; full_bounded tells whether that is a true bound (false as soon as
  // the type holds an unbounded sequence, the result then being the minimum size).
  size_t (*max_serialized_size)(bool & full_bounded);
} message_type_support_callbacks_t;

#endif  // ROSIDL_TYPESUPPORT_FASTRTPS_CPP__MESSAGE_TYPE_SUPPORT_H_
