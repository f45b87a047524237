/*
 * Wraps the blake2 library's running state: the constructor starts it, update() feeds it and
 * finish() ends it, with failed library calls turned into exceptions.
 */
#include "norvanta/base/Blake2b.h"

#include <blake2.h>

#include <cstdint>
#include <stdexcept>

namespace norvanta {

struct Blake2b::State
{
  blake2b_state s;
  bool finished = false;
};

Blake2b::Blake2b() : state(std::make_unique<State>())
{
  if (blake2b_init(&state->s, DIGEST_SIZE) != 0)
    throw std::runtime_error("Failed to start a BLAKE2b digest");
}

Blake2b::~Blake2b() = default;

void Blake2b::update(const void* data, size_t size)
{
  if (state->finished)
    throw std::logic_error("Blake2b::update called after finish");
  // An empty piece skips the library call, so `data` may be null when `size` is 0.
  if (size > 0 && blake2b_update(&state->s, static_cast<const uint8_t*>(data), size) != 0)
    throw std::runtime_error("Failed to update a BLAKE2b digest");
}

std::string Blake2b::finish()
{
  if (state->finished)
    throw std::logic_error("Blake2b::finish called twice");
  // Set before the final call, so a finish() that throws still bars further use.
  state->finished = true;
  std::string digest(DIGEST_SIZE, '\0');
  if (blake2b_final(&state->s, reinterpret_cast<uint8_t*>(&digest[0]), DIGEST_SIZE) != 0)
    throw std::runtime_error("Failed to finish a BLAKE2b digest");
  return digest;
}

} // namespace norvanta
