#include "engine_status/engine_status.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace korvane {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json limit_json(const UsageLimit& limit) {
  Json out = Json::object();
  out["id"] = limit.id;
  out["label"] = limit.label;
  if (limit.model) out["model"] = *limit.model;
  // JSON has no form for infinities or NaN.
  out["used_percent"] = std::isfinite(limit.used_percent) ? Json(limit.used_percent) : Json(nullptr);
  out["resets_at"] = optional_text(limit.resets_at);
  return out;
}

}  // namespace

Json engine_status_params(const EngineStatus& status) {
  Json st = Json::object();
  st["subscription"] = status.subscription
                           ? Json{{"kind", status.subscription->kind}, {"label", status.subscription->label}}
                           : Json(nullptr);
  if (status.limits) {
    Json limits = Json::array();
    for (const auto& limit : *status.limits) limits.push_back(limit_json(limit));
    st["limits"] = std::move(limits);
  } else {
    st["limits"] = nullptr;
  }
  if (status.efforts) {
    Json efforts = Json::array();
    for (const auto& e : *status.efforts) efforts.push_back(Json{{"name", e.name}, {"value", e.value}});
    st["efforts"] = std::move(efforts);
  } else {
    st["efforts"] = nullptr;
  }
  st["effort_default"] = optional_text(status.effort_default);

  Json out = Json::object();
  out["p_status"] = std::move(st);
  out["p_account"] = status.account ? Json{{"email", optional_text(status.account->email)},
                                           {"organization", optional_text(status.account->organization)}}
                                    : Json(nullptr);
  return out;
}

std::string format_percent(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-tripping digits in exponent form, then written out in
  // full: d.ddd e±x  →  plain decimal.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // The value is 0.digits × 10^(exponent + 1).
  int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

bool reports_no_subscription(const EngineStatus& status) {
  return status.subscription && status.subscription->kind == kNoSubscription;
}

std::string engine_status_summary(const EngineStatus& status) {
  std::string subscription = status.subscription ? status.subscription->label : "subscription not reported";
  std::string limits;
  if (!status.limits) {
    limits = "usage limits not reported";
  } else if (status.limits->empty()) {
    limits = "no usage limits";
  } else {
    std::vector<std::string> shown;
    for (const auto& limit : *status.limits)
      shown.push_back(limit.label + " " + format_percent(limit.used_percent) + "%");
    limits = join(shown, ", ");
  }
  return subscription + "; " + limits;
}

}  // namespace korvane
