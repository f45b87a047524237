#pragma once

#include "norvanta/base/InternalFlags.h"

#include <string>

namespace norvanta::testutil {

// Sets a boolean developer flag for the lifetime of the object.
class FlagSetting
{
public:
  FlagSetting(const std::string& name, bool value)
      : name_(name), old_(norvantaInternalFlags().getBool(name))
  {
    norvantaInternalFlags().setBool(name, value);
  }
  ~FlagSetting() { norvantaInternalFlags().setBool(name_, old_); }

private:
  std::string name_;
  bool old_;
};

// Sets a numeric developer flag for the lifetime of the object.
class DoubleFlagSetting
{
public:
  DoubleFlagSetting(const std::string& name, double value)
      : name_(name), old_(norvantaInternalFlags().getDouble(name))
  {
    norvantaInternalFlags().setDouble(name, value);
  }
  ~DoubleFlagSetting() { norvantaInternalFlags().setDouble(name_, old_); }

private:
  std::string name_;
  double old_;
};

// Sets a text developer flag for the lifetime of the object.
class StringFlagSetting
{
public:
  StringFlagSetting(const std::string& name, const std::string& value)
      : name_(name), old_(norvantaInternalFlags().getString(name))
  {
    norvantaInternalFlags().setString(name, value);
  }
  ~StringFlagSetting() { norvantaInternalFlags().setString(name_, old_); }

private:
  std::string name_;
  std::string old_;
};

} // namespace norvanta::testutil
