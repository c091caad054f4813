#pragma once

// Senders of GigE Vision Control Protocol packets (the acknowledges a camera
// sends and the discovery command a host sends) and helpers that read or set
// an interface's IPv4 settings and routes. Every sender broadcasts to
// 255.255.255.255. A negative socket makes the call open a UDP socket of its
// own and close it before returning; a socket the caller passes stays open.
// The interface settings below are plain globals: one thread at a time.
//
// Results: 0 on success, a negative code on failure (each failure prints its
// message on standard output or standard error).

#include <cstddef>
#include <cstdint>

// What GetIfAddr found last; the discovery acknowledge carries these.
extern char m_szLocalIp[32];        // initially "192.168.1.230"
extern char m_szLocalMask[32];      // initially "255.255.255.0"
extern char m_szLocalGateway[32];   // initially "192.168.1.254"
extern char m_szLocalMac[32];       // "xx:xx:xx:xx:xx:xx", initially empty
extern unsigned char m_LocalMacAddr[6];
extern uint32_t m_dwBroadcast;      // network byte order, initially 0
extern uint32_t m_dwLocalPort;      // 3956

// Discovery acknowledge (256 bytes) to dwPort. The address fields and the MAC
// come from the interface settings above; szIp, szMask, szGateway and pMac
// are not read.
int gvcp_ack_discover(int sock, const char* szIp, const char* szMask, const char* szGateway, uint16_t wReqID,
                      uint32_t dwPort, const unsigned char* pMac);
// Discovery command (8 bytes) to port 3956.
int gvcp_cmd_discover(int sock);
// Read-register acknowledge carrying dwRegValue; the address is not sent.
int gvcp_ask_readreg(int sock, uint16_t wReqID, uint32_t dwPort, uint32_t dwRegAddr, uint32_t dwRegValue);
int gvcp_ask_forceip(int sock, uint16_t wReqID, uint32_t dwPort);
int gvcp_ask_writereg(int sock, uint16_t wReqID, uint32_t dwPort);

// Reads the MAC address of "eth0" into m_LocalMacAddr and appends its text
// to the string in szMac, a buffer of szMacSize bytes. -1 when the address
// cannot be read or the text does not fit; the buffer is then unchanged.
int getLoaclMac(char* szMac, size_t szMacSize);

// Reads ifname's MAC, broadcast address, address and mask into the interface
// settings; the gateway is taken to be the address with last byte 254.
// Ipaddr, mask and gateway are not written.
int GetIfAddr(const char* ifname, char* Ipaddr, char* mask, char* gateway);
// Sets ifname's address, mask and broadcast address (address | ~mask) and
// adds a default route through gateway. Stops at the first failing step.
int SetIfAddr(const char* ifname, const char* Ipaddr, const char* mask, const char* gateway);
// Adds one route through gateWay; devName may be null.
int addRoute(const char* ipAddr, const char* mask, const char* gateWay, const char* devName);
// Interface names are refused with -1, before any system call, when they
// are null or 16 bytes or longer: the system would cut them short and could
// reach another interface.
