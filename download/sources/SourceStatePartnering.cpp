// The partner operations of the ordinary source states: who may be asked, how
// the asking starts, and the answer to a user that asks us.
#include "common/bits/BoolArray.h"
#include "common/records/UserMeta.h"
#include "download/sources/FileSource.h"
#include "download/sources/PartnerStates.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"

double FileSourceState::partnerScore() {
    FileSource* s = source;
    if (s->getPartnerBackoff() > 0) return -1.0;
    BoolArray* map = s->getPartMap();
    if (!map || map->allEqual(true)) {
        // A user with the whole file gains nothing from us.
        s->setPartnerBackoff(1);
        return -1.0;
    }
    double last = s->getLastPartnerSpeed();
    return last > 0.0 ? last : NEW_PARTNER_SCORE;
}

void FileSourceState::askPartner() {
    FileSource* s = source;
    if (!s->getConnection()) {
        Peer* out = nullptr;
        switch (s->getContext()->connectToUser(s->getUser(), &out)) {
        case CONNECT_REFUSED:
        case CONNECT_BOTH_LOW:
            s->setState(new FSS_Gone(s));
            break;
        case CONNECT_STARTED:
            s->setState(new FSS_AskingPartner(s));
            break;
        case CONNECT_ALREADY:
            // Only taken over: the asking itself comes with the next call, on
            // this connection, without the usual decision about a slot.
            if (out) {
                s->adoptConnection(out);
                refPeer(out);
            }
            break;
        case CONNECT_NO_ROOM:
            break;
        }
        return;
    }
    if (s->getConnection()->getPr() == 1) {
        s->setState(new FSS_AskingPartner(s));
    } else {
        s->setPartnerBackoff(1);
        s->setState(new FSS_Unasked(s));
    }
}

bool FileSourceState::partnerRequested(Peer* peer) {
    if (!peer || !peer->isUser(source->getUser())) return false;
    source->setState(new FSS_TestPartner(source));
    return true;
}

void FSS_Transfering::askPartner() {
    FileSource* s = source;
    Peer* peer = s->getConnection();
    if (peer && peer->getPr() == 1)
        s->setState(new FSS_TransferingAskingPartner(s, getIdle()));
    else
        s->setPartnerBackoff(1);
}

bool FSS_NoNeededParts::partnerAccepted(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    source->setState(new FSS_TestPartner(source));
    return true;
}
