// The single-instance hand-over message a second start sends, and the URL
// arguments it carries.

#include "framework/deep_link.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  const std::vector<std::string> schemes = {"quorvelin"};
  // When the input parses as a hand-over message, its URL list must stay within deep_link_max_urls
  // before it is filtered.
  if (auto urls = fw::parse_handover_message(input)) {
    qv::fuzz::require(urls->size() <= fw::deep_link_max_urls, "at most the bound of URLs");
    (void)fw::deep_link_urls(*urls, schemes);
  }
  // The same bytes, cut into at most four pieces, also serve as command-line arguments.
  auto parts = qv::fuzz::pieces(input, 4);
  std::vector<std::string> args(parts.begin(), parts.end());
  auto links = fw::deep_link_urls(args, schemes);
  // A refusal empties the list, and every kept URL must match a scheme and must not itself be
  // refused.
  qv::fuzz::require(!links.refused || links.urls.empty(), "a refused link voids the others");
  for (const auto& url : links.urls) {
    qv::fuzz::require(fw::is_deep_link_url(url, schemes), "every kept argument is one of our URLs");
    qv::fuzz::require(!fw::deep_link_refusal(url), "no kept argument is one that is refused");
  }
  return 0;
}
