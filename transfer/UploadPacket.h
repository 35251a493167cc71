#pragma once
#include "net/TCPPacket.h"

class Upload;

// One block of an upload on its way out. It holds a reference on its upload:
// the bytes it writes count as sent, and once it has left whole the upload
// queues its next block, so two blocks stay in flight until the ranges end.
//
// Its buffer is the upload's (Upload::takeBuffer): the upload writes every byte
// of the block, and the buffer goes back to it as soon as the block has left
// (before the next block is built) or is dropped.
class UploadPacket : public TCPPacket {
public:
    // A packet whose frame length is `length` (opcode, header fields and data).
    UploadPacket(int length, Upload* upload);
    ~UploadPacket() override;

    int write(zq_socket* socket, int* bytes) override;
    void onSent() override;

private:
    Upload* upload;
};
