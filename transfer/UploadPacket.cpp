/*
 * Carries one upload block to the socket, reports the bytes written to its upload and asks it for
 * the next block.
 */
#include "transfer/UploadPacket.h"

#include "download/peer/PeerOpcode.h"
#include "transfer/Upload.h"

UploadPacket::UploadPacket(int length, Upload* owner)
    : TCPPacket(length, PEER_PROTOCOL, owner->takeBuffer(length + HEADER_SIZE)), upload(owner) {
    upload->addRef();
}

UploadPacket::~UploadPacket() {
    upload->giveBuffer(takeBuffer());
    // Comes last, since it may delete the upload that just took the buffer.
    upload->release();
}

int UploadPacket::write(zq_socket* socket, int* bytes) {
    // Taken before the write, to tell whether this call starts the block.
    bool fresh = getBytesSent() == 0;
    int result = TCPPacket::write(socket, bytes);
    upload->addSentBytes(*bytes);
    if (result == 1) upload->noteWrite(getSize() - TCPPacket::HEADER_SIZE - Upload::BLOCK_HEADER, fresh);
    return result;
}

void UploadPacket::onSent() {
    // Sent whole: the next block may use this one's buffer.
    upload->giveBuffer(takeBuffer());
    upload->sendBlock();
}
