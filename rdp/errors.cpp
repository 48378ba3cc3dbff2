/*
 * Builds errors that carry an RDP kind next to their text, and recognises a refused credential
 * from that kind without parsing text.
 */
#include "rdp/errors.hpp"

namespace tarnhollow::rdp {

Error pdu_error(std::string text) {
  return Error::of(PduError{}, std::move(text));
}

Error io_error(IoErrorKind kind, std::string text) {
  return Error::of(IoError{kind}, std::move(text));
}

Error connection_error(ConnectionError kind, std::string context, const Error& cause) {
  // Keep the cause's texts below the new outermost text.
  const auto& texts = cause.texts();
  // The cause's texts run from outermost to innermost, so the chain is rebuilt from the back: for
  // {A, B} the error starts as B, gains A, then context. The cause's own kind is replaced by the
  // new one.
  Error e = texts.empty() ? Error::of(kind, std::move(context)) : Error::of(kind, texts.back());
  for (size_t i = texts.size(); i-- > 1;) e = std::move(e).context(texts[i - 1]);
  if (!texts.empty()) e = std::move(e).context(std::move(context));
  return e;
}

Error connection_error(ConnectionError kind, std::string text) {
  return Error::of(kind, std::move(text));
}

bool is_rejected_credential(const Error& e) {
  const auto* k = e.kind<ConnectionError>();
  if (!k) return false;
  if (k->kind == ConnectionErrorKind::AccessDenied) return true;
  return k->kind == ConnectionErrorKind::Credssp &&
         (k->ntstatus == STATUS_LOGON_FAILURE || k->ntstatus == STATUS_WRONG_PASSWORD);
}

}  // namespace tarnhollow::rdp
