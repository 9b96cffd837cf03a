/*
 * Holds the client's fixed errors, each built on the first call and shared by later ones, so that
 * the same object comes back every time and can be recognised by identity.
 */
#include "platform/redis/errors.hpp"

namespace qora::redis {

const Error& ErrNil() {
  static const Error error = Error::New("redis: nil", ErrNotFound());
  return error;
}

const Error& ErrClosed() {
  static const Error error = Error::New("redis: client is closed");
  return error;
}

const Error& ErrPoolTimeout() {
  static const Error error = Error::New("redis: connection pool timeout");
  return error;
}

// Serves as the kind of errors that carry their own message naming the step.
const Error& ErrTimeout() {
  static const Error error = Error::New("redis: i/o timeout");
  return error;
}

const Error& ErrNotAnswering() {
  static const Error error = Error::New("redis: server not answering");
  return error;
}

const Error& ErrPoolQueueFull() {
  static const Error error = Error::New("redis: too many commands waiting for a connection");
  return error;
}

}  // namespace qora::redis
