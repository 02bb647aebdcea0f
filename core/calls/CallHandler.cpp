/*
 * Keeps a fixed table of call descriptors in step with the engine's state events. The low 16 bits
 * of a handle pick the slot, and the high 16 bits must match the generation kept there, which
 * tells a current handle from one of an earlier call. HandleCallStateEvent fills a free slot,
 * starts and stops tones, tells the event handler and the hardware phone, and frees the slot once
 * the active bit is gone. FinalizeAllCalls ends the calls still held and sets a flag after which
 * events are only logged.
 */
#include "core/calls/CallHandler.h"

#include "core/app/MyException.h"
#include "core/app/ToneBuffer.h"
#include "core/calls/HWPhoneInterface.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"

#include <algorithm>
#include <new>

// ---------------------------------------------------------------- descriptor list

CallDescriptorList::~CallDescriptorList() { delete[] mCalls; }

void CallDescriptorList::Allocate(int count) {
    if (mCalls) throw DerivedException<MyException>("CallDescriptorList::Allocate: List already allocated");
    if (count < 1) count = 1;
    mCalls = new (std::nothrow) CallDescriptor[count];
    if (!mCalls) throw DerivedException<MyException>("CallDescriptorList::Allocate:Could not allocate list");
    // Until the array exists mLast stays -1, so Count() is 0 and operator[] refuses every index. A
    // count of 0 or less has become one slot by now.
    mLast = count - 1;
}

CallDescriptor* CallDescriptorList::operator[](int index) {
    if (index < 0 || index > mLast) {
        throw DerivedException<MyException>(
            QString::asprintf("CallDescriptorList::operator[]: index %d out of range", index));
    }
    // The array is never reallocated, so this pointer stays good for as long as the list lives.
    return &mCalls[index];
}

// ---------------------------------------------------------------- handler

namespace {
// Handle 0x00030002 is slot 2, generation 3; CallDescriptor::Handle() puts the two halves together
// again.
int HandleIndex(int32_t handle) { return handle & 0xffff; }
int16_t HandleGeneration(int32_t handle) { return static_cast<int16_t>(handle >> 16); }
// Event texts are NUL-terminated 8-bit strings within their fields.
QString Latin1Field(const char* field, size_t size) {
    // The scan also ends at size, so a field filled to its last byte without a NUL is taken whole
    // and nothing beyond it is read.
    size_t n = 0;
    while (n < size && field[n]) ++n;
    return QString::fromLatin1(field, static_cast<int>(n));
}
}  // namespace

CallHandler::CallHandler(ICallEventHandler* handler, int count) : mHandler(handler) { mCalls.Allocate(count); }

QString CallHandler::CallStateToString(int state) {
    static const struct { int bit; const char* name; } kNames[] = {
        {STATE_ACTIVE, "STATE_ACTIVE "},     {STATE_OUTGOING, "STATE_OUTGOING "},
        {STATE_RINGING, "STATE_RINGING "},   {STATE_COMPLETE, "STATE_COMPLETE "},
        {STATE_SELECTED, "STATE_SELECTED "}, {STATE_BUSY, "STATE_BUSY "},
        {STATE_TRANSFER, "STATE_TRANSFER "},
    };
    QString text;
    for (const auto& n : kNames)
        if (state & n.bit) text += QLatin1String(n.name);
    return text;
}

// Does not look at inUse: the handle of an ended call stays valid until a call with another
// generation takes the slot. Whoever needs a live call must test inUse as well.
bool CallHandler::IsValidHandle(int32_t handle) {
    const int index = HandleIndex(handle);
    if (index < 0 || index >= mCalls.Count()) return false;
    return mCalls[index]->uniqueId == HandleGeneration(handle);
}

bool CallHandler::AnyInUse() {
    for (int i = 0; i < mCalls.Count(); ++i)
        if (mCalls[i]->inUse) return true;
    return false;
}

bool CallHandler::AnyUp() {
    for (int i = 0; i < mCalls.Count(); ++i)
        if (mCalls[i]->inUse && (mCalls[i]->outgoing || mCalls[i]->answered)) return true;
    return false;
}

CallDescriptor* CallHandler::GetCallByHandle(int32_t handle) {
    if (!IsValidHandle(handle)) {
        throw DerivedException<MyException>(
            "CallHandler::GetCallByHandle(): A call with the specified handle does not exist");
    }
    // This is the slot itself, not a copy; after the call ends the same object serves the next
    // call in that slot.
    return mCalls[HandleIndex(handle)];
}

bool CallHandler::HandleCallStateEvent(const voip_event_kind_state* event) {
    if (mShutdown) {
        Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                               "IAX call state event received after shutfown. State: %s",
                               CallStateToString(event->state).toUtf8().constData());
        return true;
    }
    // An index outside the table throws here, before any descriptor is changed.
    CallDescriptor* call = mCalls[HandleIndex(event->call_handle)];
    const int16_t generation = HandleGeneration(event->call_handle);
    if (call->inUse && call->uniqueId != generation) {
        throw DerivedException<MyException>(
            "CallHandler: Received event for a call with nonmatching unique id of the call handle, this "
            "should never happen");
    }
    // The first event for a free slot sets it up. The slot still holds the last call's values, so
    // each flag and time is reset, and OnNewCall goes out before any ring, answer or busy
    // callback.
    if (!call->inUse) {
        call->callNo = static_cast<int16_t>(HandleIndex(event->call_handle));
        call->uniqueId = generation;
        call->outgoing = (event->state & STATE_OUTGOING) != 0;
        call->toneOn = false;
        call->answered = false;
        call->busy = false;
        call->rejected = false;
        call->startTime = 0;
        call->endTime = 0;
        call->remote = Latin1Field(event->remote, sizeof event->remote);
        // An outgoing call's remote name is the whole dial string, password
        // included: the name given with the dial (the user data) is used.
        if (call->outgoing) {
            call->remoteName = event->user_data && event->user_data_len > 0
                                   ? Latin1Field(static_cast<const char*>(event->user_data),
                                                 static_cast<size_t>(event->user_data_len))
                                   : QString();
        } else {
            call->remoteName = Latin1Field(event->remote_name, sizeof event->remote_name);
        }
        call->inUse = true;
        if (mHandler) mHandler->OnNewCall(call);
    }
    // The bits are tested one by one, so a single event can cause several callbacks. The engine
    // may repeat a state: the callbacks are then repeated, while toneOn, answered and busy keep
    // the tone, the start time and the log lines to the first time.
    if (event->state & STATE_ACTIVE) {
        if (event->state & STATE_RINGING) {
            StartTone(call);
            if (mHandler) {
                if (call->outgoing) mHandler->OnRingOut(call);
                else mHandler->OnRingIn(call);
            }
        }
        if (event->state & STATE_COMPLETE) {
            StopTone(call);
            if (!call->answered) {
                call->answered = true;
                call->startTime = time(nullptr);
                LogCall("Call: call with %s answered", call);
                if (mPhone) mPhone->NotifyCallAnswered();
            }
            if (mHandler) mHandler->OnCallAnswered(call);
        }
        if (event->state & STATE_BUSY) {
            if (!call->busy) LogCall("Call: %s is busy", call);
            call->busy = true;
            if (mHandler) mHandler->OnBusy(call);
        }
    } else {
        FreeCall(call);
    }
    return true;
}

// A call's tone: the ring tone of a call coming in, the ringback of one
// placed from here; null once the shut-down has deleted it.
ToneBuffer* CallHandler::ToneOf(const CallDescriptor* call) const {
    // Read through the application's own pointer at each use, so that a tone set to null there is
    // noticed.
    ToneBuffer** tone = call->outgoing ? mTones.ringback : mTones.ring;
    return tone ? *tone : nullptr;
}

int CallHandler::ToneChannel(const CallDescriptor* call) {
    return call->outgoing ? VOIP_SOUND_CHANNEL_MAIN : VOIP_SOUND_CHANNEL_RING;
}

void CallHandler::StartTone(CallDescriptor* call) {
    if (call->toneOn) return;
    // Set even when there is no tone to play, because StopTone relies on it to stop the hardware
    // phone's ring too.
    call->toneOn = true;
    if (!call->outgoing) LogCall("Call: incoming call from %s", call);
    if (ToneBuffer* tone = ToneOf(call)) tone->Play(ToneChannel(call));
    if (!call->outgoing && mPhone) mPhone->StartRing(call->remoteName.isEmpty() ? call->remote : call->remoteName);
}

void CallHandler::StopTone(CallDescriptor* call) {
    if (!call->toneOn) return;
    ToneBuffer* tone = ToneOf(call);
    const bool stopped = tone && tone->Stop();
    if (!call->outgoing && mPhone) mPhone->StopRing();
    // Cleared whether or not the tone could be stopped, so a later StopTone for this call does
    // nothing.
    call->toneOn = false;
    // The engine's stop ends every sound: with several lines the tone of a
    // call still ringing sounds on.
    if (!stopped || mShutdown) return;
    for (int i = 0; i < mCalls.Count(); ++i) {
        CallDescriptor* other = mCalls[i];
        if (other == call || !other->inUse || !other->toneOn) continue;
        if (ToneBuffer* t = ToneOf(other)) t->Replay(ToneChannel(other));
    }
}

// Ends a call in a fixed order: the log line needs the answered flag and times, and the handler
// still sees a descriptor in use with its data intact. The slot is released last, so AnyInUse() is
// still true inside OnCallDisconnected.
void CallHandler::FreeCall(CallDescriptor* call) {
    if (call->answered) {
        call->endTime = time(nullptr);
        // The wall clock may have been set back during the call.
        const qlonglong seconds = std::max<qlonglong>(0, call->endTime - call->startTime);
        // Minutes are not carried into hours: 125 seconds give 2:05, 3725 seconds give 62:05.
        const QByteArray length = QByteArray::number(seconds / 60) + ':' +
                                  QByteArray::number(seconds % 60).rightJustified(2, '0');
        LogCall("Call: call with %s ended after %s", call, length);
    } else if (call->outgoing) {
        LogCall("Call: call to %s ended unanswered", call);
    } else {
        LogCall(call->rejected ? "Call: incoming call from %s declined" : "Call: missed call from %s", call);
    }
    StopTone(call);
    if (mPhone) mPhone->NotifyCallEnded();
    if (mHandler) mHandler->OnCallDisconnected(call);
    call->inUse = false;
}

void CallHandler::LogCall(const char* format, const CallDescriptor* call, const QByteArray& detail) {
    // The caller's texts come from the far end; a blank or the engine's
    // word for none is no name.
    auto field = [](const QString& text) {
        const QString t = text.trimmed();
        return t == QLatin1String(VOIP_FIELD_UNKNOWN) ? QString() : t;
    };
    const QString number = field(call->remote), name = field(call->remoteName);
    // Name and number give "Reception (200)"; if they are equal or the number is missing, the name
    // stands alone, and without a name the number does.
    QString who = name.isEmpty() ? number : number.isEmpty() || name == number ? name : name + " (" + number + ")";
    if (who.isEmpty()) who = call->outgoing ? QStringLiteral("no number") : QStringLiteral("an unknown caller");
    // The far end's text goes in only as an argument, never as part of the format, where a percent
    // sign would be read as a conversion.
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), format, LogSafeText(who).c_str(),
                           detail.constData());
}

void CallHandler::FinalizeAllCalls() {
    // Set before the loop, so that StopTone does not replay the tones of calls that are about to
    // be freed too. It is never cleared again.
    mShutdown = true;
    for (int i = 0; i < mCalls.Count(); ++i) {
        CallDescriptor* call = mCalls[i];
        if (call->inUse) FreeCall(call);
    }
}
