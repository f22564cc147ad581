// A Result's outcome without its value, so that tests compare errors whatever an operation returns.
#pragma once

#include "base/error.h"

namespace twtest {

template <class T>
tfplugin::base::Status StatusOf(const tfplugin::base::Result<T>& r) {
  if (r.ok()) return tfplugin::base::Ok();
  return r.error();
}

}  // namespace twtest
