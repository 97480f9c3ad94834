// The product service's answers: the transcription and chat envelopes and
// the account answer.

#include "fuzz/fuzz_input.hpp"
#include "src/auth.hpp"
#include "src/transcribe.hpp"

// Every reader gets the same bytes, so one input reaches the transcription, error and account
// paths at once; nothing here calls require, so only a crash in a reader or a follow-up call ends
// the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = qv::fuzz::text(data, size);
  // The follow-up call runs only when parsing succeeded and the data member is present.
  if (auto ok = transcribe::read_transcription_response(body); ok && ok->data)
    (void)ok->data->transcript.size();
  if (auto err = transcribe::read_error_response(body); err && err->error) {
    (void)transcribe::error_message_or_default(err->error->message);
    (void)transcribe::error_code_or_status(err->error->code, 500);
  }
  if (auto me = auth::parse_me_response(body); me && me->data) (void)auth::user_info_to_json(*me->data).dump();
  return 0;
}
