// The security scanner: finds credentials, personal data, prompt injection and
// risky agent actions in a span's texts, turns them into SecurityFinding
// records, masks secrets out of text and scores a span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvanta/enums.hpp"
#include "korvanta/security_finding.hpp"
#include "korvanta/trace_span.hpp"

namespace korvanta {

// Every rule the scanner applies. The order is the order of the rule table
// (scanner_rules()); the stable text form of each is its `name` there, e.g.
// RuleId::AwsAccessKeyId is "aws_access_key_id". Names never change meaning
// once released; new rules are added, old ones are not renamed.
enum class RuleId : std::uint8_t {
  // credentials
  AwsAccessKeyId,
  AwsAccessKeyPair,
  AwsSecretAccessKey,
  GcpApiKey,
  AzureStorageKey,
  GithubToken,
  GitlabToken,
  NpmToken,
  PypiToken,
  OpenaiApiKey,
  AnthropicApiKey,
  OpenrouterApiKey,
  HuggingfaceToken,
  GroqApiKey,
  ReplicateApiToken,
  PerplexityApiKey,
  XaiApiKey,
  SlackToken,
  SlackWebhookUrl,
  DiscordWebhookUrl,
  DiscordBotToken,
  TelegramBotToken,
  StripeSecretKey,
  SquareToken,
  SendgridApiKey,
  MailchimpApiKey,
  TwilioKey,
  PrivateKey,
  JsonWebToken,
  UrlPassword,
  SecretAssignment,
  // personal data
  EmailAddress,
  PaymentCardNumber,
  Iban,
  PhoneNumber,
  UsSocialSecurityNumber,
  // prompt injection
  InstructionOverride,
  ChatTemplateToken,
  RoleOverrideHeader,
  JailbreakPersona,
  UnicodeTagText,
  BidiOverride,
  ZeroWidthRun,
  // risky agent actions
  DestructiveCommand,
  DownloadPipedToShell,
  CredentialFileAccess,
  CloudMetadataAccess,
  PrivateNetworkAccess,
  SystemPathAccess,
  PathTraversal,
  CredentialInActionArguments,
  CredentialInActionResult,
};
inline constexpr std::size_t kRuleCount = static_cast<std::size_t>(RuleId::CredentialInActionResult) + 1;

// The four kinds of finding; their text forms are the `finding_type` values.
enum class FindingType : std::uint8_t {
  Credential,       // "credential"
  PersonalData,     // "personal_data"
  PromptInjection,  // "prompt_injection"
  RiskyAction,      // "risky_action"
};
std::string_view to_string(FindingType type) noexcept;

// One row of the rule table.
struct Rule {
  RuleId id;
  std::string_view name;  // stable snake_case id, e.g. "github_token"
  FindingType type;
  SecuritySeverity severity;
  double confidence;       // the confidence_score of its findings, 0 to 1
  std::string_view title;  // what was found, for descriptions: "GitHub token"
};

// The rule table, indexed by RuleId: scanner_rules()[i].id == RuleId(i).
std::span<const Rule> scanner_rules() noexcept;
inline const Rule& rule_info(RuleId id) noexcept { return scanner_rules()[static_cast<std::size_t>(id)]; }
// The rule whose name is exactly `name`, or nullopt.
std::optional<RuleId> rule_from_name(std::string_view name) noexcept;

// What a text is; it decides which rules apply to it.
//   Content  prompts, responses, errors, tag values, events, action results:
//            credentials, personal data and prompt injection.
//   Command  a command line or a tool's arguments: Content's rules, plus
//            destructive commands, downloads piped into a shell, reads of
//            credential files and URLs to cloud metadata endpoints.
//   Url      the target of a web access: Content's rules, plus cloud metadata
//            endpoints and private or loopback hosts (the URL may lack a
//            scheme; "file:" URLs get Path's rules on their path).
//   Path     the target of a file access: Content's rules, plus credential
//            files, system directories and ".." escapes.
enum class TextKind : std::uint8_t { Content, Command, Url, Path };

// One rule match: the UTF-8 byte range [begin, end) of the text.
struct TextMatch {
  RuleId rule;
  std::size_t begin;
  std::size_t end;
  friend bool operator==(const TextMatch&, const TextMatch&) = default;
};

// Work done by one scan, for tests and tuning: how many prefilter hits were
// looked at, and how many bytes the validators read around them. Both grow
// linearly with the text whatever it holds.
struct ScanStats {
  std::uint64_t candidates = 0;
  std::uint64_t bytes_examined = 0;
};

// A non-owning reference to something callable as f(const TextMatch&). The
// scanner calls it during scan_text only and never keeps it. Exceptions it
// throws leave scan_text unchanged.
class MatchCallback {
 public:
  template <class F>
    requires(std::is_invocable_v<F&, const TextMatch&> && !std::is_same_v<std::remove_cvref_t<F>, MatchCallback>)
  MatchCallback(F&& f) noexcept  // NOLINT: implicit on purpose, like a function_ref
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, const TextMatch& m) { (*static_cast<std::remove_reference_t<F>*>(object))(m); }) {}

  void operator()(const TextMatch& m) const { call_(object_, m); }

 private:
  void* object_;
  void (*call_)(void*, const TextMatch&);
};

// Scans `text` once and calls `on_match` for each match of the rules that
// `kind` selects. The text is any bytes (UTF-8 expected; other bytes never
// match and never break anything). Matches do not overlap, and come in
// increasing order of `begin` - first those of Content's rules, then (for
// the other kinds) those of the action rules, each group in order. Where two
// rules claim the same bytes the more specific wins: a GitHub token assigned
// to `password` is a github_token, not a secret_assignment. The two
// credential_in_action_* rules are never reported here; scan_span derives
// them. Time and work are linear in the size of the text.
//
//   scan_text("key AKIAIOSFODNN7EXAMPLE", [&](const TextMatch& m) { ... });
//   // one call: {RuleId::AwsAccessKeyId, 4, 24}
void scan_text(std::string_view text, MatchCallback on_match, TextKind kind = TextKind::Content,
               ScanStats* stats = nullptr);
// The same matches, collected.
std::vector<TextMatch> find_matches(std::string_view text, TextKind kind = TextKind::Content);

// The masking marker opens with kRedactedPrefix, names the rule and closes
// with "]": "[REDACTED:aws_access_key_id]". Markers never match a rule, so
// masking masked text changes nothing.
inline constexpr std::string_view kRedactedPrefix = "[REDACTED:";
// `text` with every credential and personal-data match of a Content scan
// replaced by its marker; everything else (prompt injection included) is
// kept byte for byte. A marker can settle a neighbour that its bytes had
// put in doubt, so the result is scanned again and masked again until
// nothing is left (at most four rounds; a text without findings is scanned
// once).
//
//   mask_text("token=ghp_...36 chars... ok") == "token=[REDACTED:github_token] ok"
std::string mask_text(std::string_view text);

// The findings of one pass over the span's texts, in this order: prompt,
// response, error_message, tag values, events (description, then data
// values), agent actions (name, arguments, result). Agent actions are
// scanned by their type: a command execution's, tool call's or skill's name
// and arguments as Command text, a web access's name as Url, a file access's
// name as Path, everything else as Content.
//
// Each finding has a fresh id (one random-source request) and detected_at the
// current time; its severity, finding_type and confidence_score come from its
// rule; requires_alert is set for High and Critical; location is the field
// and byte range, e.g. "prompt[120:160]", "tags[env][0:20]",
// "events[0].data[key][3:9]", "agent_actions[2].arguments[8:48]"; metadata
// holds "rule_id" and "field" (the location without its range); the
// description names what was found and where, never the matched text.
//
// A credential in an agent action's name or arguments (about to leave) is
// reported as credential_in_action_arguments (Critical), one in its result
// (just arrived) as credential_in_action_result (High), both risky_action
// findings whose metadata also holds "credential_rule", the credential's own
// rule name; the confidence is the credential rule's.
//
// Throws korvanta::Fault when the random source or the clock fails.
std::vector<SecurityFinding> scan_span(const TraceSpan& span);
// Appends scan_span(span) to span.security_findings, then sets
// span.security_score from the whole list. Meant to run once per span.
void scan_into(TraceSpan& span);

// How much a finding of each severity lowers the score.
constexpr std::uint8_t severity_weight(SecuritySeverity severity) noexcept {
  switch (severity) {
    case SecuritySeverity::Critical:
      return 40;
    case SecuritySeverity::High:
      return 25;
    case SecuritySeverity::Medium:
      return 10;
    case SecuritySeverity::Low:
      return 5;
    case SecuritySeverity::Info:
      break;
  }
  return 0;
}
// 100 minus the weights of all findings, floored at 0: 100 for none, 60 for
// one Critical, 0 for three.
std::uint8_t security_score(std::span<const SecurityFinding> findings) noexcept;

}  // namespace korvanta
