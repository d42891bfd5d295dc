// The host backend's entries of the operations table, by file.
#pragma once

#include <cstddef>

#include "device/backend.h"

namespace velmorin::device::host_ops {

// host_memory.cpp
// Refuses a copy source that a GPU copy of that kind would fault on.
void check_copy_source(const void* src, std::size_t bytes, CopyKind kind);
void* host_alloc(std::size_t bytes, unsigned flags);
void host_free(void* p);
void* host_device_alias(void* host_ptr);
void* device_alloc(std::size_t bytes);
void device_free(void* p);
void copy(void* dst, const void* src, std::size_t bytes, CopyKind kind);
void copy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, void* stream);
void fill(void* dst, int byte_value, std::size_t bytes);
void fill_async(void* dst, int byte_value, std::size_t bytes, void* stream);
MemInfo mem_info();

// host_texture.cpp
void* array_create(std::size_t width, std::size_t height);
void array_free(void* array);
void copy_to_array(const Array2D& array, std::size_t dst_x, std::size_t dst_y, const float* src,
                   std::size_t src_pitch, std::size_t width, std::size_t height, CopyKind kind,
                   void* stream, bool async);
Texture texture_create(const Array2D& array, Filter filter);
void texture_destroy(Texture texture);

}  // namespace velmorin::device::host_ops
