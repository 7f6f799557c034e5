// One MX client's session: the envelope commands (who sends, which
// recipients this server takes) and the message pipeline that DATA runs
// through the stages, from the blocklists to delivery, forwarding and the
// authentication record.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/antispam/scanner.h"
#include "internal/dmarc/verdict.h"
#include "internal/mx/backend.h"
#include "internal/mx/stages.h"
#include "internal/smtpd/backend.h"

namespace mx {

// The folder of quarantined mail.
inline constexpr std::string_view kJunkFolder = "Junk";
// The largest message the pipeline takes, as the server advertises it.
inline constexpr size_t kMaxMessageBytes = 52428800;

// An SMTP reply carrying its own code; an enhanced code that does not parse
// becomes 5.0.0.
smtpd::SessionError smtpPermError(int code, std::string_view enhanced, std::string text);

class Session final : public smtpd::Session {
 public:
  // server_name is our name on the connection, for the Received field; the
  // back end's host name when empty.
  Session(Backend& backend, std::string peer_ip, std::string helo, std::string tls_mode,
          std::string server_name = "")
      : backend_(backend),
        settings_(backend.settings()),
        peerIP_(std::move(peer_ip)),
        tlsMode_(std::move(tls_mode)),
        helo_(std::move(helo)),
        serverName_(server_name.empty() ? settings_->authservID() : std::move(server_name)) {}

  std::vector<std::string> AuthMechanisms() override { return {}; }
  smtpd::SessionResult<std::unique_ptr<smtpd::SaslServer>> Auth(
      std::string_view mechanism) override;
  smtpd::SessionResult<void> Mail(std::string_view from,
                                  const smtpd::MailOptions& options) override;
  smtpd::SessionResult<void> Rcpt(std::string_view to, const smtpd::RcptOptions& options) override;
  smtpd::SessionResult<void> Data(smtpd::DataReader& reader) override;
  void Reset() override;
  void Logout() override {}

  const std::string& peerIP() const { return peerIP_; }
  const std::string& tlsMode() const { return tlsMode_; }
  const std::string& helo() const { return helo_; }
  const std::string& mailFrom() const { return mailFrom_; }
  const std::vector<std::string>& rcpts() const { return rcpts_; }

 private:
  // The recipient checks of RCPT, before they are counted.
  smtpd::SessionResult<void> checkRecipient(std::string_view to);
  // Where the deliveries of one message stand.
  struct Outcome {
    std::string firstFile;  // name of the first message stored locally
    std::vector<std::string> failures;
    // A failure that trying again may mend (the store or the queue could
    // not keep a copy): the message is refused for now, never bounced.
    bool temporary = false;
    // Lower-cased addresses already served, so an address named twice (in
    // RCPT or through groups) gets one copy.
    std::set<std::string> reached;
    bool FirstReach(std::string_view address);
  };

  smtpd::SessionResult<void> runPipeline(smtpd::DataReader& reader);
  // The delivery stage: files the stamped message for each local recipient
  // in the folder the decision chose, passes the traced one on to
  // recipients elsewhere, records how a kept message authenticated, and
  // answers for every copy.
  smtpd::SessionResult<void> deliver(const Envelope& envelope, const Verdicts& verdicts,
                                     std::string& stamped, std::string_view traced);
  bool isGroup(std::string_view address);
  // Files the stamped message into a local mailbox or its Junk folder,
  // both under the mailbox quota, under the stored spelling of its address.
  void deliverLocal(std::string_view address, std::string& stamped, std::string_view folder,
                    Outcome& outcome);
  // received is the message as it came, under our Received field alone:
  // what goes on to other servers.
  void routeGroup(std::string_view group, std::string& stamped, std::string_view received,
                  std::string_view folder, Outcome& outcome);
  void routeSRSRelay(std::string_view address, std::string_view received, Outcome& outcome);

  Backend& backend_;
  const std::shared_ptr<const Settings> settings_;  // as they were when the session began
  std::string peerIP_;
  std::string tlsMode_;
  std::string helo_;
  std::string serverName_;
  std::string mailFrom_;
  std::vector<std::string> rcpts_;
};

}  // namespace mx
