#pragma once
// A script's value as the tests read it, from what WebKit's evaluation of a
// page script gave back: the value as JSON text ("undefined" when it has
// none), or a text beginning "error: ". Header only: the page evaluator
// preloaded into the executable uses it too.

#include <webkit2/webkit2.h>

#include <string>

namespace qv::testing {

// Takes `value` and `error` (either may be null) and releases them.
inline std::string script_value_text(JSCValue* value, GError* error) {
  std::string out;
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    out = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  } else {
    out = std::string("error: ") + (error ? error->message : "?");
  }
  if (error) g_error_free(error);
  return out;
}

}  // namespace qv::testing
