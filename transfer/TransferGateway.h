#pragma once
class TransferUI;

// Starts, loads, saves and stops the transfer side (downloads, uploads, sharing).
class TransferGateway {
public:
    TransferGateway();
    virtual ~TransferGateway();
    void setUI(TransferUI* ui);
    void start();
    void load();
    void save();
    void stop();
};

extern TransferGateway g_transferGateway;
