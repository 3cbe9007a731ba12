// The JSON declarations of the shared records, and the public read/write entry points.
#include <array>

#include "json_names.h"
#include "quenvor/config.h"
#include "quenvor/records.h"
#include "record_schema.h"

namespace quenvor::json::detail {

namespace fs = std::filesystem;

// ---- Enumerations ------------------------------------------------------------------------------

template <>
struct EnumNames<Severity> {
  // JSON spelling of each Severity. std::array fixes the count at 4: a longer list fails to
  // compile, but a shorter one leaves trailing empty views, so the size and the list must change
  // together when a value is added.
  static constexpr std::array<std::string_view, 4> names = {"low", "medium", "high", "critical"};
};
template <>
struct EnumNames<ScanKind> {
  static constexpr std::array<std::string_view, 3> names = {"quick", "full", "custom"};
};
template <>
struct EnumNames<Health> {
  // Same rule as for Severity: the declared size 5 must match the five Health names listed.
  static constexpr std::array<std::string_view, 5> names = {"disabled", "starting", "healthy",
                                                            "recovering", "degraded"};
};

// ---- Detection records -------------------------------------------------------------------------

template <>
struct Schema<Finding> {
  static constexpr std::string_view expecting = "struct Finding";
  // deny_unknown is false here, as for most detection, scan, status and host records. Config, the
  // signature records, SupervisionStatus, Ledger, Preferences and the two preference changes set
  // it true.
  static constexpr bool deny_unknown = false;
  // Each entry pairs a JSON key with a pointer to the Finding member it reads and writes.
  static constexpr auto fields = std::make_tuple(  //
      field("name", &Finding::name),               //
      field("method", &Finding::method),           //
      field("severity", &Finding::severity),       //
      field("explanation", &Finding::explanation));
};

template <>
struct Schema<Threat> {
  static constexpr std::string_view expecting = "struct Threat";
  static constexpr bool deny_unknown = false;
  // Only file_deleted goes through field_unless, with a function returning false; every other key
  // uses plain field. The unary + turns the captureless lambda into a plain function pointer, the
  // same form as &default_monitoring_status given to field_or in ServiceStatus.
  static constexpr auto fields = std::make_tuple(  //
      field("id", &Threat::id),                    //
      field("path", &Threat::path),                //
      field("sha256", &Threat::sha256),            //
      field("size", &Threat::size),                //
      field("detected_at", &Threat::detected_at),  //
      field("findings", &Threat::findings),        //
      field("status", &Threat::status),            //
      field_unless(
          "file_deleted", &Threat::file_deleted, +[] { return false; }));
};

template <>
struct Schema<QuarantineEntry> {
  static constexpr std::string_view expecting = "struct QuarantineEntry";
  static constexpr bool deny_unknown = false;
  // QuarantineEntry nests the record held in its threat member under the "threat" key, beside its
  // own timestamps and staging path.
  static constexpr auto fields = std::make_tuple(                 //
      field("id", &QuarantineEntry::id),                          //
      field("threat", &QuarantineEntry::threat),                  //
      field("quarantined_at", &QuarantineEntry::quarantined_at),  //
      field("source_removed", &QuarantineEntry::source_removed),  //
      field("staging_path", &QuarantineEntry::staging_path),      //
      field("restored_at", &QuarantineEntry::restored_at));
};

// ---- Scan records ------------------------------------------------------------------------------

template <>
struct Schema<ScanRequest> {
  static constexpr std::string_view expecting = "struct ScanRequest";
  static constexpr bool deny_unknown = false;
  // kind is declared with plain field, while paths goes through field_or with a function that
  // builds an empty std::vector of std::filesystem paths (fs is the alias declared at the top of
  // the namespace).
  static constexpr auto fields = std::make_tuple(  //
      field("kind", &ScanRequest::kind),           //
      field_or(
          "paths", &ScanRequest::paths, +[] { return std::vector<fs::path>{}; }));
};

template <>
struct Schema<ScanProgress> {
  static constexpr std::string_view expecting = "struct ScanProgress";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(                //
      field("id", &ScanProgress::id),                            //
      field("kind", &ScanProgress::kind),                        //
      field("state", &ScanProgress::state),                      //
      field("scanned", &ScanProgress::scanned),                  //
      field("total_files", &ScanProgress::total_files),          //
      field("skipped", &ScanProgress::skipped),                  //
      field("errors", &ScanProgress::errors),                    //
      field("threats", &ScanProgress::threats),                  //
      field("current_path", &ScanProgress::current_path),        //
      field("started_at", &ScanProgress::started_at),            //
      field("finished_at", &ScanProgress::finished_at),          //
      field("elapsed_seconds", &ScanProgress::elapsed_seconds),  //
      field("estimated_remaining_seconds", &ScanProgress::estimated_remaining_seconds));
};

// ---- Configuration -----------------------------------------------------------------------------

template <>
struct Schema<Config> {
  static constexpr std::string_view expecting = "struct Config";
  // Config is one of the schemas with deny_unknown set to true, and one of two, with Preferences,
  // that also declares a defaults() function.
  static constexpr bool deny_unknown = true;
  // Every missing key takes its default; the defaults look at the disk (existing folders).
  static Config defaults() { return default_config(); }
  static constexpr auto fields = std::make_tuple(                      //
      field("protection_enabled", &Config::protection_enabled),        //
      field("watch_paths", &Config::watch_paths),                      //
      field("exclusions", &Config::exclusions),                        //
      field("allowed_hashes", &Config::allowed_hashes),                //
      field("max_file_bytes", &Config::max_file_bytes),                //
      field("heuristics_enabled", &Config::heuristics_enabled),        //
      field("scan_interval_hours", &Config::scan_interval_hours),      //
      field("update_interval_hours", &Config::update_interval_hours),  //
      field("update_manifest_url", &Config::update_manifest_url),      //
      field("update_public_key", &Config::update_public_key),          //
      field("cloud_lookup_enabled", &Config::cloud_lookup_enabled));
};

// ---- Status records ----------------------------------------------------------------------------

template <>
struct Schema<Activity> {
  static constexpr std::string_view expecting = "struct Activity";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(  //
      field("at", &Activity::at),                  //
      field("level", &Activity::level),            //
      field("message", &Activity::message));
};

template <>
struct Schema<MonitoringStatus> {
  static constexpr std::string_view expecting = "struct MonitoringStatus";
  static constexpr bool deny_unknown = false;
  // field_as<Usize> names the Usize kind for queue_depth, workers_active and worker_limit; the
  // remaining members use plain field.
  static constexpr auto fields = std::make_tuple(                              //
      field("health", &MonitoringStatus::health),                              //
      field_as<Usize>("queue_depth", &MonitoringStatus::queue_depth),          //
      field_as<Usize>("workers_active", &MonitoringStatus::workers_active),    //
      field_as<Usize>("worker_limit", &MonitoringStatus::worker_limit),        //
      field("oldest_event_age_ms", &MonitoringStatus::oldest_event_age_ms),    //
      field("recovery_in_progress", &MonitoringStatus::recovery_in_progress),  //
      field("recovery_count", &MonitoringStatus::recovery_count),              //
      field("last_recovery_at", &MonitoringStatus::last_recovery_at),          //
      field("retry_count", &MonitoringStatus::retry_count),                    //
      field("scan_failures", &MonitoringStatus::scan_failures),                //
      field("last_error", &MonitoringStatus::last_error));
};

template <>
struct Schema<ServiceStatus> {
  static constexpr std::string_view expecting = "struct ServiceStatus";
  static constexpr bool deny_unknown = false;
  // monitoring is the only member here given a fallback, the function default_monitoring_status
  // passed to field_or. process_count and established_connections are declared through field_as
  // with Usize and OptionKind<Usize>. scan, threats, quarantine, history, activity and config
  // reuse the schemas declared above.
  static constexpr auto fields = std::make_tuple(                                      //
      field("version", &ServiceStatus::version),                                       //
      field("protection_enabled", &ServiceStatus::protection_enabled),                 //
      field("watcher_active", &ServiceStatus::watcher_active),                         //
      field("watched_roots", &ServiceStatus::watched_roots),                           //
      field("dropped_events", &ServiceStatus::dropped_events),                         //
      field_or("monitoring", &ServiceStatus::monitoring, &default_monitoring_status),  //
      field("yara_enabled", &ServiceStatus::yara_enabled),                             //
      field("signature_version", &ServiceStatus::signature_version),                   //
      field("scanned_total", &ServiceStatus::scanned_total),                           //
      field_as<Usize>("process_count", &ServiceStatus::process_count),                 //
      field("network_received", &ServiceStatus::network_received),                     //
      field("network_transmitted", &ServiceStatus::network_transmitted),               //
      field_as<OptionKind<Usize>>("established_connections",
                                  &ServiceStatus::established_connections),  //
      field("scan", &ServiceStatus::scan),                                   //
      field("threats", &ServiceStatus::threats),                             //
      field("quarantine", &ServiceStatus::quarantine),                       //
      field("history", &ServiceStatus::history),                             //
      field("activity", &ServiceStatus::activity),                           //
      field("config", &ServiceStatus::config));
};

// ---- Signature records -------------------------------------------------------------------------

template <>
struct Schema<HashSignature> {
  static constexpr std::string_view expecting = "struct HashSignature";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(   //
      field("sha256", &HashSignature::sha256),      //
      field("name", &HashSignature::name),          //
      field("severity", &HashSignature::severity),  //
      field("description", &HashSignature::description));
};

template <>
struct Schema<Md5Signature> {
  static constexpr std::string_view expecting = "struct Md5Signature";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(  //
      field("md5", &Md5Signature::md5),            //
      field("name", &Md5Signature::name),          //
      field("severity", &Md5Signature::severity),  //
      field("description", &Md5Signature::description));
};

template <>
struct Schema<SignatureDatabase> {
  static constexpr std::string_view expecting = "struct SignatureDatabase";
  static constexpr bool deny_unknown = true;
  // Only md5_signatures has a field_or function, one that builds an empty list; version,
  // published_at and signatures use plain field.
  static constexpr auto fields = std::make_tuple(               //
      field("version", &SignatureDatabase::version),            //
      field("published_at", &SignatureDatabase::published_at),  //
      field("signatures", &SignatureDatabase::signatures),      //
      field_or(
          "md5_signatures", &SignatureDatabase::md5_signatures,
          +[] { return std::vector<Md5Signature>{}; }));
};

template <>
struct Schema<SignedEnvelope> {
  static constexpr std::string_view expecting = "struct SignedEnvelope";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(  //
      field("payload", &SignedEnvelope::payload),  //
      field("signature", &SignedEnvelope::signature));
};

// ---- Service host files ------------------------------------------------------------------------

template <>
struct Schema<Discovery> {
  static constexpr std::string_view expecting = "struct Discovery";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(  //
      field("port", &Discovery::port),             //
      field("token", &Discovery::token),           //
      field("pid", &Discovery::pid));
};

template <>
struct Schema<SupervisionStatus> {
  static constexpr std::string_view expecting = "struct SupervisionStatus";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(                 //
      field("id", &SupervisionStatus::id),                        //
      field("pid", &SupervisionStatus::pid),                      //
      field("worker_pid", &SupervisionStatus::worker_pid),        //
      field("state", &SupervisionStatus::state),                  //
      field("restart_count", &SupervisionStatus::restart_count),  //
      field("last_error", &SupervisionStatus::last_error),        //
      field("updated_at", &SupervisionStatus::updated_at));
};

template <>
struct Schema<Saved> {
  static constexpr std::string_view expecting = "struct Saved";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(  //
      field("threats", &Saved::threats),           //
      field("history", &Saved::history),           //
      field("scanned_total", &Saved::scanned_total));
};

// ---- Action payloads ---------------------------------------------------------------------------

template <>
struct Schema<actions::StartScan> {
  // Each Action alternative that carries data has a schema whose single field holds its payload.
  // decode_tagged_payload and TaggedKind::write handle alternatives that are empty types without
  // any schema, so the data-less tags in Tagged<Action> need none here.
  static constexpr std::string_view expecting = "struct variant Action::StartScan";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(field("request", &actions::StartScan::request));
};
template <>
struct Schema<actions::SetProtection> {
  static constexpr std::string_view expecting = "struct variant Action::SetProtection";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(field("enabled", &actions::SetProtection::enabled));
};
template <>
struct Schema<actions::SaveConfig> {
  static constexpr std::string_view expecting = "struct variant Action::SaveConfig";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(field("config", &actions::SaveConfig::config));
};
template <>
struct Schema<actions::Quarantine> {
  static constexpr std::string_view expecting = "struct variant Action::Quarantine";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(field("id", &actions::Quarantine::id));
};
template <>
struct Schema<actions::Restore> {
  static constexpr std::string_view expecting = "struct variant Action::Restore";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(  //
      field("id", &actions::Restore::id),          //
      field("destination", &actions::Restore::destination));
};
template <>
struct Schema<actions::DeleteQuarantine> {
  static constexpr std::string_view expecting = "struct variant Action::DeleteQuarantine";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(field("id", &actions::DeleteQuarantine::id));
};
template <>
struct Schema<actions::Allow> {
  static constexpr std::string_view expecting = "struct variant Action::Allow";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(field("id", &actions::Allow::id));
};

// ---- Desktop records
// -----------------------------------------------------------------------------

template <>
struct Schema<Ledger> {
  static constexpr std::string_view expecting = "struct Ledger";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::make_tuple(field("seen", &Ledger::seen));
};

template <>
struct Schema<Preferences> {
  static constexpr std::string_view expecting = "struct Preferences";
  static constexpr bool deny_unknown = true;
  // Returns a value-initialized Preferences, unlike Config::defaults, which calls default_config.
  static Preferences defaults() { return Preferences{}; }
  static constexpr auto fields =
      std::make_tuple(field("notifications_enabled", &Preferences::notifications_enabled));
};

template <>
struct Schema<preference_changes::Notifications> {
  static constexpr std::string_view expecting = "struct variant PreferenceChange::Notifications";
  static constexpr bool deny_unknown = true;
  // The two preference changes differ only in their expecting text; each reads and writes one
  // "enabled" field.
  static constexpr auto fields =
      std::make_tuple(field("enabled", &preference_changes::Notifications::enabled));
};
template <>
struct Schema<preference_changes::StartAtLogin> {
  static constexpr std::string_view expecting = "struct variant PreferenceChange::StartAtLogin";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::make_tuple(field("enabled", &preference_changes::StartAtLogin::enabled));
};

// ---- Tagged unions (Action, PreferenceChange)
// ----------------------------------------------------
//
// An object whose member named by the tag key holds the variant's name and whose other
// members are the variant's fields (or an array: the name, then the fields in order). Read in
// two passes: the tag and the other members buffered as values (over the text, with
// positions and member paths), then the variant's fields from the buffer (no positions).

template <class V>
struct Tagged;

// The order of tags must follow the order of Action's alternatives. identify_tag's index is used
// directly as the alternative index by decode_tagged_payload, and TaggedKind::write looks up
// tags[value.index()]. Reordering either side silently changes what each tag means, for reading
// and writing alike.
template <>
struct Tagged<Action> {
  static constexpr std::string_view key = "action";
  static constexpr std::string_view expecting = "internally tagged enum Action";
  static constexpr std::array<std::string_view, 11> tags = {
      "start_scan",        "pause_scan",  "resume_scan",      "cancel_scan",
      "set_protection",    "save_config", "quarantine",       "restore",
      "delete_quarantine", "allow",       "update_signatures"};
};

template <>
struct Tagged<PreferenceChange> {
  // PreferenceChange uses "setting" as its tag key, so {"setting":"notifications","enabled":true}
  // selects alternative 0 of the PreferenceChange variant.
  static constexpr std::string_view key = "setting";
  static constexpr std::string_view expecting = "internally tagged enum PreferenceChange";
  static constexpr std::array<std::string_view, 2> tags = {"notifications", "start_at_login"};
};

// Linear search over the tag list: "restore" returns 7. A string matching no tag returns an
// unknown_variant error, built with the full tag list. Comparison is exact, so a tag differing
// only in case is refused.
template <class V>
ReaderResult<std::size_t> identify_tag(const std::string& tag) {
  for (std::size_t i = 0; i < Tagged<V>::tags.size(); ++i) {
    if (Tagged<V>::tags[i] == tag) return i;
  }
  return err(custom(unknown_variant(tag, Tagged<V>::tags)));
}

// Second pass: the variant's fields from the buffered members (an object) or elements (an
// array). Errors here carry no position.
template <class V>
ReaderResult<V> decode_tagged_payload(std::size_t tag, const Value& payload) {
  // out starts as an error, so it is returned unchanged if no alternative index equals tag.
  ReaderResult<V> out = err(ReaderError{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == tag ? (
                     [&] {
                       using P = std::variant_alternative_t<I, V>;
                       // A data-less alternative is built with in_place_index alone. For instance
                       // {"action":"pause_scan","extra":1} is accepted and ignores "extra", but
                       // the array form with anything after the tag is refused.
                       if constexpr (std::is_empty_v<P>) {
                         // Fields of a data-less variant are ignored in an object; an array must
                         // end at the tag.
                         if (payload.is_array() && !payload.as_array().empty()) {
                           // For the array ["cancel_scan", 1, 2], the buffered rest holds 2
                           // elements, giving invalid_length(2, in_sequence(0)).
                           out = err(invalid_length(payload.as_array().size(), in_sequence(0)));
                         } else {
                           out = V(std::in_place_index<I>);
                         }
                       } else {
                         // The payload is the buffered object of non-tag members or the array of
                         // elements after the tag. The alternative's RecordKind reads it through a
                         // ValueReader, which carries no text position.
                         ValueReader reader(payload);
                         auto value = RecordKind<P>::read(reader);
                         // On success the decoded payload is moved into alternative I; on failure
                         // that reader's error is passed on as is.
                         if (value) {
                           out = V(std::in_place_index<I>, std::move(*value));
                         } else {
                           out = err(std::move(value.error()));
                         }
                       }
                     }(),
                     0)
               : 0),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
  return out;
}

// First pass over the text: the tag and the other members (or elements) buffered as values.
// A fault inside a member's value or an element names its path.
template <class V>
ReaderResult<V> read_tagged_text(TextReader& de) {
  // Skips leading whitespace and peeks at the first character; input that is empty or all
  // whitespace ends here with an end-of-input error.
  auto peek = de.parse_whitespace();
  if (!peek) return err(de.peek_error(Code::EofWhileParsingValue));
  // The tag is read as a string and turned into an index by identify_tag, so an unknown name fails
  // while the tag itself is being read, before any other member.
  auto read_tag = [](TextReader& r) { return r.read_str("variant identifier", identify_tag<V>); };
  // Kept as a std::string because it is compared with each member key, which is read into a
  // std::string, and passed to missing_field and duplicate_field.
  const std::string tag_key(Tagged<V>::key);
  ReaderResult<std::pair<std::size_t, Value>> first = err(ReaderError{});
  if (*peek == '[') {
    // enter() counts nesting depth; on success it must be paired with leave() below, which runs
    // whether the inner pass succeeded or not.
    if (!de.enter()) return err(de.peek_error(Code::RecursionLimitExceeded));
    de.eat_char();
    TextSeqAccess seq(de);
    first = [&]() -> ReaderResult<std::pair<std::size_t, Value>> {
      // next_present reports whether another element follows; an empty array "[]" gives false and
      // is refused as a missing tag.
      auto present = seq.next_present();
      if (!present) {
        set_path(present.error(), "[0]");
        return err(std::move(present.error()));
      }
      if (!*present) return err(missing_field(tag_key));
      auto tag = read_tag(de);
      if (!tag) {
        set_path(tag.error(), "[0]");
        return err(std::move(tag.error()));
      }
      // Elements after the tag are kept in order, so ["set_protection", true] buffers [true], to
      // be matched to the variant's fields by position in the second pass.
      Value rest = Value::array();
      for (std::size_t index = 1;; ++index) {
        // The path names the element by its index, built by join_index from an empty prefix. It is
        // set on any error from reading that element, or from finding whether it is there.
        const std::string path = join_index("", index);
        auto more = seq.next_present();
        if (!more) {
          set_path(more.error(), path);
          return err(std::move(more.error()));
        }
        if (!*more) break;
        auto item = de.read_any(path);
        if (!item) {
          set_path(item.error(), path);
          return err(std::move(item.error()));
        }
        rest.push(std::move(*item));
      }
      return std::pair{*tag, std::move(rest)};
    }();
    // Depth is restored before closing the array, so end_seq sees the same state whatever the
    // inner pass returned.
    de.leave();
    auto tail = de.end_seq();
    // end_seq's error replaces the result only if the inner pass succeeded, so a fault inside an
    // element is reported instead of a complaint about the closing bracket.
    if (first && !tail) first = err(std::move(tail.error()));
  } else if (*peek == '{') {
    if (!de.enter()) return err(de.peek_error(Code::RecursionLimitExceeded));
    de.eat_char();
    TextMapAccess map(de);
    first = [&]() -> ReaderResult<std::pair<std::size_t, Value>> {
      std::optional<std::size_t> tag;
      Value members = Value::object();
      std::string key;
      for (;;) {
        auto more = map.next_key(key);
        if (!more) return err(std::move(more.error()));
        if (!*more) break;
        // Because every member is buffered, the tag may come anywhere in the object:
        // {"id":"…","action":"allow"} reads the same as with the tag first.
        if (key == tag_key) {
          // A second tag member is refused even when it repeats the same name.
          if (tag) return err(duplicate_field(tag_key));
          auto value = map.next_value(read_tag);
          if (!value) {
            set_path(value.error(), tag_key);
            return err(std::move(value.error()));
          }
          tag = *value;
          continue;
        }
        // A separate copy, because key is moved into members once the value is read and is
        // refilled by next_key on the next round.
        const std::string path = key;
        auto value = map.next_value([&](TextReader& r) { return r.read_any(path); });
        if (!value) {
          set_path(value.error(), path);
          return err(std::move(value.error()));
        }
        members.add(std::move(key), std::move(*value));
      }
      // An object with no tag member, even {}, is refused here, before the second pass.
      if (!tag) return err(missing_field(tag_key));
      return std::pair{*tag, std::move(members)};
    }();
    de.leave();
    auto tail = de.end_map();
    if (first && !tail) first = err(std::move(tail.error()));
  } else {
    // Any other value is well-formed JSON of the wrong type (or a syntax fault).
    auto value = de.read_any();
    if (!value) return err(std::move(value.error()));
    first = err(invalid_type(unexpected_of(*value), Tagged<V>::expecting));
  }
  if (!first) {
    // fix_position is applied to every first-pass error before it is returned, including the
    // missing and duplicate tag errors built without text positions.
    de.fix_position(first.error());
    return err(std::move(first.error()));
  }
  // A tagged union is always a whole text: the first pass ends at its end, so trailing
  // characters are refused before any field is looked at.
  if (auto ok = de.end(); !ok) return err(std::move(ok.error()));
  // The second pass; its errors come from the buffered values and have neither position nor member
  // path.
  return decode_tagged_payload<V>(first->first, first->second);
}

template <class V>
ReaderResult<V> read_tagged_value(const Value& v) {
  // On an already parsed Value the tag must be a string: {"action":3} gives a type error naming
  // "variant identifier".
  auto tag_of = [](const Value& t) -> ReaderResult<std::size_t> {
    if (!t.is_string()) return err(invalid_type(unexpected_of(t), "variant identifier"));
    return identify_tag<V>(t.as_string());
  };
  // The same rules as the object branch of the text pass: any position for the tag, no duplicates,
  // the tag required, and the remaining members passed on as the payload.
  if (v.is_object()) {
    std::optional<std::size_t> tag;
    Value members = Value::object();
    for (const Member& m : v.as_object()) {
      if (m.first == Tagged<V>::key) {
        if (tag) return err(duplicate_field(Tagged<V>::key));
        auto t = tag_of(m.second);
        if (!t) return err(std::move(t.error()));
        tag = *t;
      } else {
        members.add(m.first, m.second);
      }
    }
    if (!tag) return err(missing_field(Tagged<V>::key));
    return decode_tagged_payload<V>(*tag, members);
  }
  if (v.is_array()) {
    const Array& elements = v.as_array();
    // An empty array has no tag, so it is reported as a missing tag member, as in the text pass.
    if (elements.empty()) return err(missing_field(Tagged<V>::key));
    auto t = tag_of(elements[0]);
    if (!t) return err(std::move(t.error()));
    // The payload is a new Array of the elements after the first, so ["restore", id, dest] decodes
    // the restore alternative from [id, dest].
    return decode_tagged_payload<V>(*t, Value(Array(elements.begin() + 1, elements.end())));
  }
  // Any value that is neither an object nor an array is a type error naming the union.
  return err(invalid_type(unexpected_of(v), Tagged<V>::expecting));
}

template <class V>
struct TaggedKind {
  using type = V;
  // Reading from text goes through the two-pass read_tagged_text.
  static ReaderResult<V> read(TextReader& r) { return read_tagged_text<V>(r); }
  // Deleted, so a Value can only be decoded as a union through read_tagged_value, which
  // from_json_value calls directly for tagged types.
  static ReaderResult<V> read(ValueReader& r) =
      delete;  // read_tagged_value, which needs the value itself
  // The tag first, then the variant's fields in order.
  template <class W>
  static WriteStatus write(W& w, const V& value) {
    // Writing always uses the object form, never the array form. For example an alternative of
    // type SetProtection with enabled true writes {"action":"set_protection","enabled":true}, and
    // a data-less alternative writes only its tag member.
    w.begin_object();
    w.key(Tagged<V>::key);
    w.string(Tagged<V>::tags[value.index()]);
    WriteStatus status;
    std::visit(
        [&](const auto& payload) {
          using P = std::remove_cvref_t<decltype(payload)>;
          if constexpr (!std::is_empty_v<P>) {
            for_each_field<P>([&](const auto& fld) {
              // Once a field fails, the remaining fields are skipped, so only the first failure is
              // kept.
              if (!status) return;
              using K = typename std::remove_cvref_t<decltype(fld)>::kind;
              w.key(fld.name);
              // Each field is written by its own kind, through the member pointer stored in the
              // schema entry.
              status = K::write(w, payload.*fld.member);
            });
          }
        },
        value);
    // On failure the object is left open. The public writers then return fail and drop the writer
    // with its partial output.
    if (!status) return status;
    w.end_object();
    return {};
  }
};

// True only for Action and PreferenceChange; read_json and from_json_value use it to choose the
// tagged path.
template <class T>
struct IsTagged : std::false_type {};
template <>
struct IsTagged<Action> : std::true_type {};
template <>
struct IsTagged<PreferenceChange> : std::true_type {};

// Picks the kind the public entry points use: TaggedKind for the two unions, KindOf<T> for every
// other type.
template <class T>
struct PublicKind {
  using type = KindOf<T>;
};
template <>
struct PublicKind<Action> {
  using type = TaggedKind<Action>;
};
template <>
struct PublicKind<PreferenceChange> {
  using type = TaggedKind<PreferenceChange>;
};

template <class T>
using PublicKindOf = typename PublicKind<T>::type;

}  // namespace quenvor::json::detail

namespace quenvor {

using json::detail::PublicKindOf;

template <class T>
Result<std::string> to_json_compact(const T& value) {
  // The only difference from to_json_pretty is the false passed to TextWriter. A write failure is
  // returned as its error text.
  json::detail::TextWriter w(false);
  if (auto ok = PublicKindOf<T>::write(w, value); !ok) return fail(ok.error().text());
  return w.take();
}

template <class T>
Result<std::string> to_json_pretty(const T& value) {
  // Same as to_json_compact except that TextWriter is given true.
  json::detail::TextWriter w(true);
  if (auto ok = PublicKindOf<T>::write(w, value); !ok) return fail(ok.error().text());
  return w.take();
}

template <class T>
Result<json::Value> to_json_value(const T& value) {
  // Builds an in-memory json::Value through the same write path as the text writers, so a record's
  // JSON text and Value have the same members.
  json::detail::ValueBuilder w;
  if (auto ok = PublicKindOf<T>::write(w, value); !ok) return fail(ok.error().text());
  return w.take();
}

template <class T>
json::ReadResult<T> read_json(std::string_view text) {
  // The second argument is true only for the tagged unions.
  json::detail::TextReader reader(text, json::detail::IsTagged<T>::value);
  auto value = PublicKindOf<T>::read(reader);
  if (!value) return std::unexpected(value.error().to_read_error());
  // Anything but trailing whitespace after the value is refused, so "{} {}" fails even when the
  // first value reads cleanly.
  if (auto ok = reader.end(); !ok) return std::unexpected(ok.error().to_read_error());
  return std::move(*value);
}

template <class T>
Result<T> from_json(std::string_view text) {
  auto value = read_json<T>(text);
  // The same read as read_json, with the detailed read error turned into the general error type by
  // to_error.
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

template <class T>
Result<T> from_json_value(const json::Value& value) {
  // out starts as an error only so it can be declared before one of the two branches assigns it.
  json::detail::ReaderResult<T> out = json::detail::err(json::detail::ReaderError{});
  // Tagged unions cannot be read through a ValueReader, because TaggedKind deletes that overload,
  // so they take read_tagged_value instead.
  if constexpr (json::detail::IsTagged<T>::value) {
    out = json::detail::read_tagged_value<T>(value);
  } else {
    json::detail::ValueReader reader(value);
    out = PublicKindOf<T>::read(reader);
  }
  // Errors from a Value carry no text position and are returned as their text.
  if (!out) return fail(out.error().text());
  return std::move(*out);
}

// Thin wrappers fixing T to Action for callers that do not name the template.
Result<Action> deserialize_action(std::string_view text) { return from_json<Action>(text); }
json::ReadResult<Action> read_action(std::string_view text) { return read_json<Action>(text); }
Result<Action> action_from_value(const json::Value& value) {
  return from_json_value<Action>(value);
}

// The templates above are defined only in this file, so each type listed below gets an explicit
// instantiation of all six functions. A type left out of the list links for none of them from
// other files.
#define QUENVOR_JSON_RECORD(T)                                 \
  template Result<std::string> to_json_compact<T>(const T&);   \
  template Result<std::string> to_json_pretty<T>(const T&);    \
  template Result<json::Value> to_json_value<T>(const T&);     \
  template json::ReadResult<T> read_json<T>(std::string_view); \
  template Result<T> from_json<T>(std::string_view);           \
  template Result<T> from_json_value<T>(const json::Value&);

// Besides the records, the list covers the scalar types Uuid and DateTime, the three enumerations,
// and vectors of several records, each used directly as a top-level JSON value.
QUENVOR_JSON_RECORD(Finding)
QUENVOR_JSON_RECORD(Threat)
QUENVOR_JSON_RECORD(QuarantineEntry)
QUENVOR_JSON_RECORD(ScanRequest)
QUENVOR_JSON_RECORD(ScanProgress)
QUENVOR_JSON_RECORD(Config)
QUENVOR_JSON_RECORD(Action)
QUENVOR_JSON_RECORD(Activity)
QUENVOR_JSON_RECORD(MonitoringStatus)
QUENVOR_JSON_RECORD(ServiceStatus)
QUENVOR_JSON_RECORD(HashSignature)
QUENVOR_JSON_RECORD(Md5Signature)
QUENVOR_JSON_RECORD(SignatureDatabase)
QUENVOR_JSON_RECORD(SignedEnvelope)
QUENVOR_JSON_RECORD(Discovery)
QUENVOR_JSON_RECORD(SupervisionStatus)
QUENVOR_JSON_RECORD(Saved)
QUENVOR_JSON_RECORD(Ledger)
QUENVOR_JSON_RECORD(Preferences)
QUENVOR_JSON_RECORD(PreferenceChange)
QUENVOR_JSON_RECORD(Uuid)
QUENVOR_JSON_RECORD(DateTime)
QUENVOR_JSON_RECORD(Severity)
QUENVOR_JSON_RECORD(ScanKind)
QUENVOR_JSON_RECORD(Health)
QUENVOR_JSON_RECORD(std::vector<Finding>)
QUENVOR_JSON_RECORD(std::vector<Threat>)
QUENVOR_JSON_RECORD(std::vector<QuarantineEntry>)
QUENVOR_JSON_RECORD(std::vector<ScanProgress>)
QUENVOR_JSON_RECORD(std::vector<Activity>)
QUENVOR_JSON_RECORD(std::vector<HashSignature>)
QUENVOR_JSON_RECORD(std::vector<Md5Signature>)

#undef QUENVOR_JSON_RECORD

}  // namespace quenvor
