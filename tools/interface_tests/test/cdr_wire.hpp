// What both binding tests need: a message through its Fast CDR callbacks to the body
// after the 4-byte encapsulation header and back, and whether a library is loaded.
#pragma once

#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fastcdr/Cdr.h"
#include "fastcdr/FastBuffer.h"
#include "rosidl_typesupport_fastrtps_cpp/message_type_support.h"

namespace cdr_wire {
using Bytes = std::vector<uint8_t>;

// Little-endian, as the vehicle computer writes.
inline Bytes serialize_body(const message_type_support_callbacks_t * cb, const void * msg)
{
  // Built without storage, the buffer allocates and grows its own memory, so no size has to be
  // known beforehand.
  eprosima::fastcdr::FastBuffer buffer;
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS,
                             eprosima::fastcdr::Cdr::DDS_CDR);
  // Alignment in the body is counted from after this header, which is why the header can be cut
  // off below without shifting any field.
  cdr.serialize_encapsulation();
  EXPECT_TRUE(cb->cdr_serialize(msg, cdr));
  const auto * begin = reinterpret_cast<const uint8_t *>(buffer.getBuffer());
  Bytes all(begin, begin + cdr.getSerializedDataLength());
  // 00 01 marks plain little-endian CDR, and the two option bytes are zero.
  EXPECT_EQ(Bytes({0x00, 0x01, 0x00, 0x00}), Bytes(all.begin(), all.begin() + 4));
  return Bytes(all.begin() + 4, all.end());
}

inline bool deserialize_body(const message_type_support_callbacks_t * cb, const Bytes & body,
                             void * out)
{
  Bytes wire{0x00, 0x01, 0x00, 0x00};
  wire.insert(wire.end(), body.begin(), body.end());
  // The buffer wraps the bytes of wire without copying them, so wire must outlive cdr.
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char *>(wire.data()), wire.size());
  eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                             eprosima::fastcdr::Cdr::DDS_CDR);
  // Takes the byte order from the header, so the DEFAULT_ENDIAN given above does not decide how
  // the body is read.
  cdr.read_encapsulation();
  return cb->cdr_deserialize(cdr, out);
}

inline bool library_loaded(const std::string & name)
{
  struct Search
  {
    std::string name;
    bool found;
  } search{name, false};
  // A lambda without captures converts to the C callback type, so the name and the result travel
  // through the data pointer. Returning 0 keeps the walk going over the loaded objects.
  dl_iterate_phdr(
    [](dl_phdr_info * info, size_t, void * data) {
      auto * s = static_cast<Search *>(data);
      // A substring match, because the loader reports libraries by path while callers pass just
      // the file name.
      if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, s->name.c_str())) {
        s->found = true;
      }
      return 0;
    },
    &search);
  return search.found;
}
}  // namespace cdr_wire
