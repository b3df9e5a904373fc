/*
 * Tests how DCB settings become termios settings and come back. Settings go through the services
 * to a pty, then are read back from the services and from the kernel through the master. The
 * mapping functions are also called directly, for what a pty cannot show. The last tests check
 * that settings the device cannot take are refused without changing anything and that senseless
 * timeouts are turned away.
 */
#include <termios.h>

#include "PtyFixture.h"
#include "device/posix/LineSettings.h"

namespace flashmon::device::testing {
namespace {

class LineSettingsTest : public PtyTest {
protected:
    // Tests edit the result of this call and send it back, so only the fields they name change. A
    // failed read is reported but does not stop the test, which goes on with a zeroed DCB.
    DCB Current() {
        DCB dcb {};
        EXPECT_TRUE(services_.GetCommState(handle_, &dcb)) << "error " << services_.GetLastError();
        return dcb;
    }
    // The slave's termios as the kernel holds it, seen from the master.
    termios Kernel() {
        termios t {};
        EXPECT_EQ(tcgetattr(board_->Master(), &t), 0);
        return t;
    }
};

TEST_F(LineSettingsTest, EveryRateOfTheComponentRoundTrips) {
    OpenSlave();
    const DWORD rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                           19200, 38400, 56000, 57600, 115200, 128000, 256000};
    for (DWORD rate : rates) {
        DCB dcb = Current();
        dcb.BaudRate = rate;
        EXPECT_TRUE(services_.SetCommState(handle_, &dcb)) << rate << ": error " << services_.GetLastError();
        EXPECT_EQ(Current().BaudRate, rate);
    }
    // The rates with a Bnnn constant go to the driver as that constant; the others
    // (14400, 56000, 128000, 256000) as a rate of their own.
    struct Mapped {
        DWORD rate;
        bool standard;
        speed_t speed;
    };
    // The speed is 0 where there is no Bnnn constant, and it is not compared then; only the flag
    // is.
    const Mapped mapped[] = {{110, true, B110},     {9600, true, B9600},  {14400, false, 0},
                             {56000, false, 0},     {57600, true, B57600}, {115200, true, B115200},
                             {128000, false, 0},    {256000, false, 0}};
    const termios base = Kernel();
    for (const Mapped& m : mapped) {
        DCB dcb = Current();
        dcb.BaudRate = m.rate;
        bool standard = false;
        // The mapping works from the kernel's present settings and reports through its last
        // argument whether the rate has a constant. Nothing is sent to the device here.
        const termios t = posix::ToTermios(dcb, base, standard);
        EXPECT_EQ(standard, m.standard) << m.rate;
        if (m.standard) {
            EXPECT_EQ(cfgetospeed(&t), m.speed) << m.rate;
        }
    }
}

// A pty runs every line as 8 bits without parity, so the termios of each format is checked
// on the mapping itself, and the round trip through the services on the pty.
TEST_F(LineSettingsTest, FormatsMapToTermiosAndRoundTrip) {
    OpenSlave();
    struct Case {
        BYTE size, parity, stop;
        tcflag_t cflags;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    };
    // Mark and space parity both use CMSPAR, and PARODD tells them apart: set for mark, clear for
    // space. One and a half stop bits share CSTOPB with two stop bits.
    const Case cases[] = {
        {8, NOPARITY, ONESTOPBIT, CS8},
        {7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
        {7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
        {8, MARKPARITY, ONESTOPBIT, CS8 | PARENB | PARODD | CMSPAR},
        {8, SPACEPARITY, TWOSTOPBITS, CS8 | PARENB | CMSPAR | CSTOPB},
        {6, NOPARITY, TWOSTOPBITS, CS6 | CSTOPB},
        {5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB},
        {5, EVENPARITY, ONESTOPBIT, CS5 | PARENB},
    };
    for (const Case& c : cases) {
        DCB dcb = Current();
        // A rate with a Bnnn constant, so the mapping below must report it as standard whatever
        // the format is.
        dcb.BaudRate = 9600;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        SCOPED_TRACE(::testing::Message() << int(c.size) << " bits, parity " << int(c.parity) << ", stop "
                                          << int(c.stop));
        ASSERT_TRUE(services_.SetCommState(handle_, &dcb)) << "error " << services_.GetLastError();
        DCB back = Current();
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);

        bool standard = false;
        const termios mapped = posix::ToTermios(dcb, Kernel(), standard);
        EXPECT_TRUE(standard);
        // Only the format bits are compared; the other control flags come from the kernel's
        // settings and are not the subject here.
        EXPECT_EQ(mapped.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflags);
        DCB fromLine {};
        fromLine.BaudRate = 9600;
        // Goes back from termios alone. CSTOPB is ambiguous, so the data size must decide: with
        // CS5 it means one and a half stop bits, with CS6 to CS8 two.
        posix::FromTermios(mapped, 9600, false, fromLine);
        EXPECT_EQ(fromLine.ByteSize, c.size);
        EXPECT_EQ(fromLine.Parity, c.parity);
        EXPECT_EQ(fromLine.StopBits, c.stop);
    }
}

TEST_F(LineSettingsTest, FlagsFlowControlAndCharactersRoundTrip) {
    OpenSlave();
    DCB dcb = Current();
    // Every field set here should differ from its neutral value, so a field dropped on the way is
    // noticed when the settings are read back.
    dcb.fParity = 1;
    dcb.fNull = 1;
    dcb.fErrorChar = 1;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fOutxCtsFlow = 1;
    // The RTS handshake is set together with the CTS flow above, since CRTSCTS switches both
    // directions at once.
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.XonLim = 1024;
    dcb.XoffLim = 1024;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '\r';
    ASSERT_TRUE(services_.SetCommState(handle_, &dcb)) << "error " << services_.GetLastError();
    DCB back = Current();
    EXPECT_EQ(back.fParity, 1u);
    EXPECT_EQ(back.fNull, 1u);
    EXPECT_EQ(back.fErrorChar, 1u);
    EXPECT_EQ(back.fDsrSensitivity, 1u);
    EXPECT_EQ(back.fTXContinueOnXoff, 1u);
    EXPECT_EQ(back.fOutX, 1u);
    EXPECT_EQ(back.fInX, 1u);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(back.XonChar, 0x11);
    EXPECT_EQ(back.XoffChar, 0x13);
    EXPECT_EQ(back.XonLim, 1024);
    EXPECT_EQ(back.ErrorChar, '?');
    EXPECT_EQ(back.EvtChar, '\r');
    // Beyond the values the services hand back, the kernel must have the flags as well: parity
    // checking as INPCK, output XON/XOFF as IXON and input XON/XOFF as IXOFF.
    termios k = Kernel();
    EXPECT_TRUE(k.c_cflag & CRTSCTS);
    EXPECT_TRUE(k.c_iflag & INPCK);
    EXPECT_TRUE(k.c_iflag & IXON);
    EXPECT_TRUE(k.c_iflag & IXOFF);

    // Switching off matters as much: a mapping that only ever added flags would leave CRTSCTS set
    // in the kernel.
    dcb.fOutX = dcb.fInX = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(services_.SetCommState(handle_, &dcb));
    back = Current();
    EXPECT_EQ(back.fOutX, 0u);
    EXPECT_EQ(back.fOutxCtsFlow, 0u);
    EXPECT_EQ(back.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_FALSE(Kernel().c_cflag & CRTSCTS);
}

TEST_F(LineSettingsTest, WhatTheDeviceCannotTakeIsRefusedAndChangesNothing) {
    OpenSlave();
    // The starting point differs from each refused setting in rate, so a partial change would be
    // seen: 19200 here against 115200 in the refused ones.
    DCB good = Current();
    good.BaudRate = 19200;
    good.ByteSize = 7;
    good.Parity = EVENPARITY;
    good.StopBits = ONESTOPBIT;
    ASSERT_TRUE(services_.SetCommState(handle_, &good));
    const termios before = Kernel();

    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing. Each one spoils a
        // copy of the good settings.
        void (*change)(DCB&);
    };
    const Case cases[] = {
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.ByteSize = 8; d.StopBits = ONE5STOPBITS; }},
        {"2 stop bits with 5 data bits", [](DCB& d) { d.ByteSize = 5; d.StopBits = TWOSTOPBITS; }},
        {"stop code 3", [](DCB& d) { d.StopBits = 3; }},
        {"parity code 5", [](DCB& d) { d.Parity = 5; }},
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
        {"DSR handshake", [](DCB& d) { d.fOutxDsrFlow = 1; }},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
        {"XON equal to XOFF", [](DCB& d) { d.fOutX = 1; d.XoffChar = d.XonChar; }},
    };
    for (const Case& c : cases) {
        DCB bad = good;
        bad.BaudRate = 115200;  // must not slip through with the refusal
        c.change(bad);
        EXPECT_FALSE(services_.SetCommState(handle_, &bad)) << c.what;
        EXPECT_EQ(services_.GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
        DCB back = Current();
        // Checked on both sides: the services must still report the old settings, and the kernel
        // flags must equal those saved before the loop.
        EXPECT_EQ(back.BaudRate, 19200u) << c.what;
        EXPECT_EQ(back.ByteSize, 7) << c.what;
        EXPECT_EQ(back.Parity, EVENPARITY) << c.what;
        const termios now = Kernel();
        EXPECT_EQ(now.c_cflag, before.c_cflag) << c.what;
        EXPECT_EQ(now.c_iflag, before.c_iflag) << c.what;
    }
}

TEST_F(LineSettingsTest, TimeoutsThatNameNoBehaviourAreRefused) {
    OpenSlave();
    // Interval, multiplier and constant of the read are all at the largest value, a combination
    // without a meaning.
    COMMTIMEOUTS t {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    EXPECT_FALSE(services_.SetCommTimeouts(handle_, &t));
    EXPECT_EQ(services_.GetLastError(), ERROR_INVALID_PARAMETER);
    // The same interval is accepted once the read multiplier is 0 and the constant is an ordinary
    // number of milliseconds.
    COMMTIMEOUTS component {0xFFFFFFFF, 0, 1000, 1745, 0};
    EXPECT_TRUE(services_.SetCommTimeouts(handle_, &component));
    EXPECT_TRUE(services_.SetupComm(handle_, 4096, 2048));
}

}  // namespace
}  // namespace flashmon::device::testing
