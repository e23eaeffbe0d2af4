#include "supervision/FailurePage.hpp"

namespace lumvex {

std::string failurePageHtml(std::int64_t basePort) {
  // The log path is named as the default one on purpose: it is what users are told to look
  // for, also when LUMVEX_DATA_DIR has put the log elsewhere.
  // Its own background under a grey that keeps at least 4.5:1 against it, in light and in dark
  // mode (the web view is transparent: the desktop's theme would otherwise decide the contrast).
  return "<style>html{background:#f6f5f4;color:#666}"
         "@media (prefers-color-scheme:dark){html{background:#242424;color:#aaa}}</style>"
         "<body style='font:15px -apple-system;padding:60px'><h2>Lumvex sa nepodarilo spustiť</h2>"
         "<p>Server sa nepodarilo spustiť na žiadnom porte od " +
         std::to_string(basePort) +
         ". Podrobnosti sú v súbore ~/.lumvex/server.log. Ak chýba python3, v Termináli spusti "
         "<code>python3 --version</code> a potvrď inštaláciu nástrojov.</p></body>";
}

}  // namespace lumvex
