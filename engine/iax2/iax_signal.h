// IAX2 call signalling, registration, MD5 authentication and the answers the
// layer gives by itself (REGAUTH, AUTHREQ, codec check of ACCEPT, transfer).
#pragma once

#include "engine/iax2/iax_dial.h"
#include "engine/iax2/iax_session.h"

// Sends NEW; the send result, IAX_DIAL_UNRESOLVED when the host name does
// not resolve, IAX_DIAL_SEND_FAILED when the NEW could not be sent, or -1 (no
// dial string, a bad port, a session not in the list).
enum { IAX_DIAL_UNRESOLVED = -2, IAX_DIAL_SEND_FAILED = -3 };
int iax_dial_new(iax_session_record* session, const char* cidnum, const char* cidname,
                 const char* dialstr, const char* lang, int wait, int format, int capability);
int iax_send_accept(iax_session_record* session, int format);
int iax_send_ringing(iax_session_record* session);
int iax_send_answer(iax_session_record* session);
// REJECT and HANGUP end the session (cause null: "Unspecified" / "Normal clearing").
int iax_send_reject(iax_session_record* session, const char* cause);
int iax_send_hangup(iax_session_record* session, const char* cause);
int iax_send_dtmf_digit(iax_session_record* session, char digit);
int iax_send_text(iax_session_record* session, const char* text);
// 0 without sending while the far end has quelched the session.
int iax_send_voice_frame(iax_session_record* session, int format, const unsigned char* data,
                         int datalen, int samples);

// REGREQ to host[:port] (default 4569); -1 when the host does not resolve.
int iax_register(iax_session_record* session, const char* host, const char* user,
                 const char* secret, int refresh);
// Copies the registration session's peer into the keep-alive session and POKEs it.
int iax_send_poke(iax_session_record* registration, iax_session_record* keepalive);

int iax_authrep_send(iax_session_record* session, const char* secret, const char* challenge,
                     int authmethods);
int iax_regauth_answer(iax_session_record* session, const char* secret, const char* challenge,
                       int authmethods);

// 32 lower-case hex digits and a NUL into out.
void iax_md5_hex(const unsigned char digest[16], char out[33]);
// MD5 of the challenge immediately followed by the secret, as hex (out[33]).
void iax_md5_response(const char* challenge, const char* secret, char out[33]);
