#pragma once
// The network probe's parts (the task class `probe` is in tasks.h): what each device answers
// is turned into members of its JSON object here, so that the rules can be checked without a
// device.
//
// A device is asked three things in turn: IPP Get-Printer-Attributes on port 631, the eSCL
// scanner status on port 8080 and DNS-SD on port 5353. Each request is bounded by the
// probe's request time-out, so that a device that never answers cannot keep the object from
// being written.
//
// Everything here runs on the run-loop thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/promise.h"
#include "kavrone/runloop.h"
#include "libipp/printer.h"
#include "tasks.h"

namespace olvane::network_probe {

// The "txt" member from a TXT record's strings: each string split at "=" into its non-empty
// parts; one part sets that member to "", two set the first to the second, more are skipped.
// Keys and values are made valid UTF-8.
kavrone::any txt_members(const std::vector<std::string>& strings);

// Adds the members of `from` that `into` does not have yet; members already there stay.
void merge(kavrone::any& into, const kavrone::any& from);

// The IPP members of a device that answered Get-Printer-Attributes with `p`.
kavrone::any airprint_object(const ipp::printer& p);

// The installed packages of `dpkg-query -W -f '${db:Status-Status}\t${Package}\t${Maintainer}\t${Version}\n'`
// output as software entries {"name", "publisher", "version"}, ordered by name, one per name
// (a later line replaces an earlier one). Packages that are not installed and entries whose
// name or publisher contains "Microsoft" are left out.
kavrone::any software_from_dpkg(std::string_view output);

// `source`, or a rejection with timeout (-32018) when it has not settled within `limit`; then
// `on_expiry` runs first (to close what the request holds open).
template <class T>
kavrone::promise<T> within(kavrone::promise<T> source, std::chrono::milliseconds limit,
                           std::function<void()> on_expiry = {}) {
  kavrone::promise<T> out;
  auto settled = std::make_shared<bool>(false);
  kavrone::runloop::shared().schedule_oneshot_timer(
      static_cast<std::uint64_t>(limit.count()),
      [out, settled, on_expiry = std::move(on_expiry)](kavrone::runloop::event*) mutable {
        if (*settled) return;
        *settled = true;
        if (on_expiry) on_expiry();
        out.reject(kavrone::make_error_code(kavrone::error_t::timeout));
      });
  source.then(
      [out, settled](T&& value) mutable {
        if (*settled) return;
        *settled = true;
        out.resolve(std::move(value));
      },
      [out, settled](std::error_code error) mutable {
        if (*settled) return;
        *settled = true;
        out.reject(error);
      });
  return out;
}

}  // namespace olvane::network_probe
