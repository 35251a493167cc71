#pragma once

class UserMeta;

// Where a private message from a peer goes.
class PrivateMessages {
public:
    // False refuses the message.
    virtual bool gotMessage(UserMeta* sender, const char* text) = 0;
    // The peer refused our call.
    virtual void refusedCall(UserMeta* sender) = 0;

protected:
    ~PrivateMessages() {}
};
