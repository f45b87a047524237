#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvanta {

/// What ties a protocol message to the run of the protocol that made it. The
/// header of a message says where it goes; the binding says where it came from:
/// the run (a random id drawn where the run starts), the group (the context id
/// its sender held), the participant that made it and the round it was made for,
/// and, in a decryption, a digest of the ciphertext being decrypted. A receiver
/// holds every field against its own state, so a message of an earlier run,
/// another group, another ciphertext or another round, or one resent under
/// another participant's id, is refused. None of this authenticates a sender:
/// that stays the transport's job.
struct RunBinding
{
  /// A BLAKE2b-256 digest; all zero when there is none.
  using Digest = std::array<uint8_t, 32>;

  /// The run's id; 0 before a run id is known.
  uint64_t runId = 0;
  /// The context id of the sender when it made the message.
  int32_t groupContextId = 0;
  /// The participant that made the message.
  int32_t madeBy = -1;
  /// The round the message was made for.
  int32_t madeForRound = -1;
  /// The digest of the ciphertext a decryption decrypts; zero elsewhere.
  Digest ciphertextDigest{};

  bool operator==(const RunBinding& other) const;
  bool operator!=(const RunBinding& other) const { return !(*this == other); }
};

/// A fresh run id, never 0, from the system's random source: ids of two runs must
/// not collide, and the clock would make them guessable.
uint64_t drawRunId();

/// The BLAKE2b-256 digest of `bytes`.
/// @throws std::runtime_error if hashing fails.
RunBinding::Digest digestOf(const std::string& bytes);

/// The first eight bytes of `digest` in hex, enough to tell two digests apart in
/// an error text.
std::string digestPrefix(const RunBinding::Digest& digest);

} // namespace norvanta
