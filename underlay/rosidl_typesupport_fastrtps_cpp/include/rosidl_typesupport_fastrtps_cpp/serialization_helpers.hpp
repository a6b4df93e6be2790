#ifndef ROSIDL_TYPESUPPORT_FASTRTPS_CPP__SERIALIZATION_HELPERS_HPP_
#define ROSIDL_TYPESUPPORT_FASTRTPS_CPP__SERIALIZATION_HELPERS_HPP_

#include <cstddef>

#include <fastcdr/Cdr.h>

namespace rosidl_typesupport_fastrtps_cpp {
// Bytes of padding CDR puts before a field of `size` bytes at `offset`.
inline size_t padding(size_t offset, size_t size) { return (size - (offset % size)) & (size - 1); }

// Whether `bytes` more bytes are left to read. Sequence counts come from the network, so
// nothing is allocated for them before the payload is known to hold that many bytes.
inline bool payload_holds(eprosima::fastcdr::Cdr & cdr, size_t bytes)
{
  eprosima::fastcdr::Cdr::state start = cdr.getState();
  const bool fits = cdr.jump(bytes);
  cdr.setState(start);
  return fits;
}
}  // namespace rosidl_typesupport_fastrtps_cpp

#endif  // ROSIDL_TYPESUPPORT_FASTRTPS_CPP__SERIALIZATION_HELPERS_HPP_
