// SPDX-License-Identifier: MIT
// velquin-probe: a small X client that watches and drives another program's window for the
// benchmark, the way a person at the screen would see and click it. Times are in milliseconds.
//
//   velquin-probe first-frame PID START
//       Waits for the top-level window of process PID to be mapped and then for its client area
//       to show the blue background at three corners (the first frame drawn, not just mapped).
//       START is the wall-clock second the process was started at, as bash's $EPOCHREALTIME.
//       Prints "WINDOW MS CPU_MS": the window, the time to its first frame and the processor
//       time its threads had used by then.
//   velquin-probe click-preview WINDOW X Y PX PY PW PH
//       Checks that the rectangle PX,PY,PW,PH of the client area is all white, clicks at X,Y
//       and prints the time until the rectangle shows a coloured pixel (a picture, not text).
//   velquin-probe click-picture WINDOW X Y PX PY PW PH
//       As click-preview, but the rectangle may show anything without strong colour before the
//       click (white, grey text, a grey picture): for a click while another picture is shown.
//   velquin-probe click-marker WINDOW X Y PX PY PW PH
//       Checks that the rectangle has no pure red pixel, clicks at X,Y and prints the time until
//       it has one: the selection marker drawn around the clicked cell.
//   velquin-probe click-shade WINDOW X Y PX PY PW PH RGB
//       As click-marker for the colour RGB (such as 0x808080) instead of red.
//   velquin-probe click-clipboard WINDOW X Y TEXT
//       Clicks at X,Y and prints the time until another client (this one) reads TEXT from the
//       CLIPBOARD selection.
//   velquin-probe close WINDOW
//       Asks the window to close, as a window manager's close box does.
//
// With --print-press before the command, a click's time is followed by the wall-clock second of
// the press, to line it up with other programs' logs.
//
// Exit status: 0 measured; 3 the awaited change did not come in time (prints "timeout");
// 2 usage or display errors; 4 the window was not in the expected state before the click.
#define _POSIX_C_SOURCE 200809L

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { ExitTimeout = 3, ExitUsage = 2, ExitState = 4 };

static const unsigned long Blue = 0x0000FFul;
static const unsigned long White = 0xFFFFFFul;
static const double FirstFrameTimeout = 30.0;
static const double ChangeTimeout = 5.0;

static int xErrors;
static bool printPress;
// The colour click-shade waits for.
static unsigned long shade;

static int countError(Display *display, XErrorEvent *event)
{
    (void)display;
    (void)event;
    ++xErrors;
    return 0;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleepFor(double seconds)
{
    struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) { }
}

static Display *openDisplay(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "velquin-probe: cannot open the display\n");
        exit(ExitUsage);
    }
    XSetErrorHandler(countError);
    return display;
}

static Window parseWindow(const char *text)
{
    return (Window)strtoul(text, NULL, 0);
}

static unsigned long windowPid(Display *display, Window window)
{
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = NULL;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data)
            == Success
        && data) {
        if (type == XA_CARDINAL && format == 32 && items == 1)
            pid = *(unsigned long *)data;
        XFree(data);
    }
    return pid;
}

static bool isMappedWindowOf(Display *display, Window window, unsigned long pid)
{
    XWindowAttributes attributes;
    xErrors = 0;
    if (!XGetWindowAttributes(display, window, &attributes) || xErrors)
        return false;
    return attributes.map_state == IsViewable && !attributes.override_redirect
        && windowPid(display, window) == pid;
}

static Window findMappedWindow(Display *display, unsigned long pid)
{
    Window root = DefaultRootWindow(display), parent = None, *children = NULL, found = None;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        if (isMappedWindowOf(display, children[i], pid))
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// Reads a rectangle of the window as the screen shows it; NULL while it cannot be read.
static XImage *grab(Display *display, Window window, int x, int y, unsigned w, unsigned h)
{
    xErrors = 0;
    XImage *image = XGetImage(display, window, x, y, w, h, AllPlanes, ZPixmap);
    if (image && xErrors) {
        XDestroyImage(image);
        return NULL;
    }
    return image;
}

static bool pixelIs(Display *display, Window window, int x, int y, unsigned long rgb)
{
    XImage *image = grab(display, window, x, y, 1, 1);
    if (!image)
        return false;
    const bool same = (XGetPixel(image, 0, 0) & 0xFFFFFFul) == rgb;
    XDestroyImage(image);
    return same;
}

// Watches a window's drawing: the X server reports each change to its pixels, so the probe looks
// at them only after a change instead of reading the screen in a busy loop that would compete
// with the program for the processor.
typedef struct
{
    Display *display;
    Damage damage;
    int eventBase;
} DamageWatch;

static DamageWatch watchDamage(Display *display, Window window)
{
    DamageWatch watch = {display, None, 0};
    int errorBase = 0;
    if (XDamageQueryExtension(display, &watch.eventBase, &errorBase))
        watch.damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    return watch;
}

// Forgets the changes reported so far; call before looking at the pixels.
static void acknowledgeDamage(DamageWatch *watch)
{
    if (watch->damage != None)
        XDamageSubtract(watch->display, watch->damage, None, None);
}

// Waits up to the given time for the window to change (for a short moment when the server has
// no DAMAGE extension).
static void waitForDamage(DamageWatch *watch, double seconds)
{
    if (watch->damage == None) {
        sleepFor(0.0005);
        return;
    }
    const double until = now() + seconds;
    for (;;) {
        while (XPending(watch->display)) {
            XEvent event;
            XNextEvent(watch->display, &event);
            if (event.type == watch->eventBase + XDamageNotify)
                return;
        }
        const double left = until - now();
        if (left <= 0)
            return;
        struct pollfd connection = {ConnectionNumber(watch->display), POLLIN, 0};
        poll(&connection, 1, (int)(left * 1000.0) + 1);
    }
}

static bool processAlive(unsigned long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/stat", pid);
    FILE *file = fopen(path, "r");
    if (!file)
        return false;
    int pidRead = 0;
    char state = 'X';
    const int fields = fscanf(file, "%d %*s %c", &pidRead, &state);
    fclose(file);
    return fields == 2 && state != 'Z' && state != 'X';
}

// Processor time the process's threads have run so far, in milliseconds: exact where the
// clock-tick counts of /proc/PID/stat are not, and blind to time spent waiting for a core.
static double cpuMilliseconds(unsigned long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/task", pid);
    DIR *tasks = opendir(path);
    if (!tasks)
        return -1.0;
    unsigned long long total = 0;
    for (struct dirent *task = readdir(tasks); task; task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char statPath[400];
        snprintf(statPath, sizeof statPath, "%s/%s/schedstat", path, task->d_name);
        FILE *file = fopen(statPath, "r");
        if (!file)
            continue;
        unsigned long long nanoseconds = 0;
        if (fscanf(file, "%llu", &nanoseconds) == 1)
            total += nanoseconds;
        fclose(file);
    }
    closedir(tasks);
    return (double)total / 1e6;
}

static int firstFrame(unsigned long pid, double start)
{
    Display *display = openDisplay();
    // Map notifications of top-level windows wake the wait instead of a busy loop.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    Window window = findMappedWindow(display, pid);
    const double deadline = start + FirstFrameTimeout;
    while (window == None) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && isMappedWindowOf(display, event.xmap.window, pid))
                window = event.xmap.window;
        }
        if (window != None)
            break;
        if (now() > deadline || !processAlive(pid)) {
            fprintf(stderr, "velquin-probe: process %lu mapped no window\n", pid);
            return ExitTimeout;
        }
        struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, 50);
    }

    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    const int right = attributes.width - 3, bottom = attributes.height - 3;
    DamageWatch watch = watchDamage(display, window);
    // The root window under Xvfb is never blue, so blue corners are the program's own pixels.
    for (;;) {
        acknowledgeDamage(&watch);
        if (pixelIs(display, window, 2, 2, Blue) && pixelIs(display, window, right, 2, Blue)
            && pixelIs(display, window, 2, bottom, Blue))
            break;
        if (now() > deadline || !processAlive(pid)) {
            fprintf(stderr, "velquin-probe: window 0x%lx of process %lu drew no frame\n", window,
                    pid);
            return ExitTimeout;
        }
        waitForDamage(&watch, 0.05);
    }
    const double shown = now();
    printf("0x%lx %.1f %.1f\n", window, (shown - start) * 1000.0, cpuMilliseconds(pid));
    return 0;
}

// Moves the pointer onto the point, lets the program see it arrive, then presses and releases
// the first button at once. Returns the time of the press.
static double click(Display *display, Window window, int x, int y)
{
    int rootX = 0, rootY = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                          &child);
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XSync(display, False);
    sleepFor(0.05);
    const double pressed = now();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    return pressed;
}

static bool allWhite(XImage *image, unsigned w, unsigned h)
{
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            if ((XGetPixel(image, (int)x, (int)y) & 0xFFFFFFul) != White)
                return false;
        }
    }
    return true;
}

// A pixel whose channels differ widely: the pane's own messages are grey text on white, while
// the first frame of every emoticon has strong colour.
static bool hasColour(XImage *image, unsigned w, unsigned h)
{
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const unsigned long pixel = XGetPixel(image, (int)x, (int)y);
            const int r = (int)(pixel >> 16 & 0xFF), g = (int)(pixel >> 8 & 0xFF),
                      b = (int)(pixel & 0xFF);
            const int high = r > g ? (r > b ? r : b) : (g > b ? g : b);
            const int low = r < g ? (r < b ? r : b) : (g < b ? g : b);
            if (high - low > 64)
                return true;
        }
    }
    return false;
}

static bool hasRed(XImage *image, unsigned w, unsigned h)
{
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((XGetPixel(image, (int)x, (int)y) & 0xFFFFFFul) == 0xFF0000ul)
                return true;
    return false;
}

static bool noRed(XImage *image, unsigned w, unsigned h)
{
    return !hasRed(image, w, h);
}

static bool noColour(XImage *image, unsigned w, unsigned h)
{
    return !hasColour(image, w, h);
}

static bool hasShade(XImage *image, unsigned w, unsigned h)
{
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((XGetPixel(image, (int)x, (int)y) & 0xFFFFFFul) == shade)
                return true;
    return false;
}

static bool noShade(XImage *image, unsigned w, unsigned h)
{
    return !hasShade(image, w, h);
}

typedef bool (*ImageTest)(XImage *image, unsigned w, unsigned h);

// Clicks at x,y once the rectangle passes `ready`, and prints the time until it passes `done`.
static int clickUntil(Window window, int x, int y, int px, int py, unsigned pw, unsigned ph,
                      ImageTest ready, const char *notReady, ImageTest done)
{
    Display *display = openDisplay();
    XImage *before = grab(display, window, px, py, pw, ph);
    if (!before) {
        fprintf(stderr, "velquin-probe: cannot read window 0x%lx\n", window);
        return ExitUsage;
    }
    const bool isReady = ready(before, pw, ph);
    XDestroyImage(before);
    if (!isReady) {
        fprintf(stderr, "velquin-probe: %s\n", notReady);
        return ExitState;
    }

    DamageWatch watch = watchDamage(display, window);
    const double pressed = click(display, window, x, y);
    for (;;) {
        acknowledgeDamage(&watch);
        XImage *image = grab(display, window, px, py, pw, ph);
        const bool changed = image && done(image, pw, ph);
        if (image)
            XDestroyImage(image);
        if (changed)
            break;
        if (now() - pressed > ChangeTimeout) {
            printf("timeout\n");
            return ExitTimeout;
        }
        waitForDamage(&watch, 0.05);
    }
    printf("%.1f", (now() - pressed) * 1000.0);
    if (printPress)
        printf(" %.6f", pressed);
    printf("\n");
    return 0;
}

static bool sameImage(XImage *a, XImage *b, unsigned w, unsigned h)
{
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if (XGetPixel(a, (int)x, (int)y) != XGetPixel(b, (int)x, (int)y))
                return false;
    return true;
}

// Clicks at x,y on a white pane, waits for its first picture, and prints the time from the
// click to it and from it to the next picture: how soon an animation moves.
static int clickMoves(Window window, int x, int y, int px, int py, unsigned pw, unsigned ph)
{
    Display *display = openDisplay();
    XImage *before = grab(display, window, px, py, pw, ph);
    const bool white = before && allWhite(before, pw, ph);
    if (before)
        XDestroyImage(before);
    if (!white) {
        fprintf(stderr, "velquin-probe: the preview pane is not white before the click\n");
        return ExitState;
    }
    DamageWatch watch = watchDamage(display, window);
    const double pressed = click(display, window, x, y);
    XImage *first = NULL;
    double shown = 0;
    for (;;) {
        acknowledgeDamage(&watch);
        XImage *image = grab(display, window, px, py, pw, ph);
        if (image && !first && hasColour(image, pw, ph)) {
            first = image;
            shown = now();
        } else if (image && first && !sameImage(first, image, pw, ph)) {
            XDestroyImage(image);
            break;
        } else if (image) {
            XDestroyImage(image);
        }
        if (now() - pressed > ChangeTimeout) {
            printf("timeout\n");
            return ExitTimeout;
        }
        waitForDamage(&watch, 0.05);
    }
    XDestroyImage(first);
    printf("%.1f %.1f\n", (shown - pressed) * 1000.0, (now() - shown) * 1000.0);
    return 0;
}

// Asks the owner of the CLIPBOARD for its text as UTF-8 and compares it with the expected text;
// false while there is no owner, no answer within a second, or another text.
static bool clipboardHolds(Display *display, Window requestor, const char *expected)
{
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "VELQUIN_PROBE", False);
    if (XGetSelectionOwner(display, clipboard) == None)
        return false;
    XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display);

    const double asked = now();
    for (;;) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event)) {
            if (event.xselection.property == None)
                return false;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = NULL;
            bool same = false;
            if (XGetWindowProperty(display, requestor, property, 0, 65536, True, AnyPropertyType,
                                   &type, &format, &items, &after, &data)
                    == Success
                && data) {
                same = format == 8 && items == strlen(expected)
                    && memcmp(data, expected, items) == 0;
                XFree(data);
            }
            return same;
        }
        if (now() - asked > 1.0)
            return false;
        struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, 1);
    }
}

static int clickClipboard(Window window, int x, int y, const char *expected)
{
    Display *display = openDisplay();
    const Window requestor
        = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    if (clipboardHolds(display, requestor, expected)) {
        fprintf(stderr, "velquin-probe: the clipboard already holds the text before the click\n");
        return ExitState;
    }

    const double pressed = click(display, window, x, y);
    while (!clipboardHolds(display, requestor, expected)) {
        if (now() - pressed > ChangeTimeout) {
            printf("timeout\n");
            return ExitTimeout;
        }
        sleepFor(0.0002);
    }
    printf("%.1f\n", (now() - pressed) * 1000.0);
    return 0;
}

static int closeWindow(Window window)
{
    Display *display = openDisplay();
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return xErrors ? ExitState : 0;
}

static int usage(void)
{
    fprintf(stderr,
            "usage: velquin-probe [--print-press] COMMAND ...\n"
            "       velquin-probe first-frame PID START\n"
            "       velquin-probe click-preview WINDOW X Y PX PY PW PH\n"
            "       velquin-probe click-picture WINDOW X Y PX PY PW PH\n"
            "       velquin-probe click-moves WINDOW X Y PX PY PW PH\n"
            "       velquin-probe click-marker WINDOW X Y PX PY PW PH\n"
            "       velquin-probe click-shade WINDOW X Y PX PY PW PH RGB\n"
            "       velquin-probe click-clipboard WINDOW X Y TEXT\n"
            "       velquin-probe close WINDOW\n");
    return ExitUsage;
}

int main(int argc, char *argv[])
{
    if (argc > 1 && strcmp(argv[1], "--print-press") == 0) {
        printPress = true;
        --argc;
        ++argv;
    }
    if (argc < 2)
        return usage();
    const char *command = argv[1];
    if (strcmp(command, "first-frame") == 0 && argc == 4)
        return firstFrame(strtoul(argv[2], NULL, 10), strtod(argv[3], NULL));
    if (strcmp(command, "click-preview") == 0 && argc == 9)
        return clickUntil(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                          atoi(argv[6]), (unsigned)atoi(argv[7]), (unsigned)atoi(argv[8]),
                          allWhite, "the preview pane is not white before the click", hasColour);
    if (strcmp(command, "click-moves") == 0 && argc == 9)
        return clickMoves(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                          atoi(argv[6]), (unsigned)atoi(argv[7]), (unsigned)atoi(argv[8]));
    if (strcmp(command, "click-marker") == 0 && argc == 9)
        return clickUntil(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                          atoi(argv[6]), (unsigned)atoi(argv[7]), (unsigned)atoi(argv[8]), noRed,
                          "the marker is already there before the click", hasRed);
    if (strcmp(command, "click-picture") == 0 && argc == 9)
        return clickUntil(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                          atoi(argv[6]), (unsigned)atoi(argv[7]), (unsigned)atoi(argv[8]),
                          noColour, "the preview pane shows a picture before the click",
                          hasColour);
    if (strcmp(command, "click-shade") == 0 && argc == 10) {
        shade = strtoul(argv[9], NULL, 0) & 0xFFFFFFul;
        return clickUntil(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                          atoi(argv[6]), (unsigned)atoi(argv[7]), (unsigned)atoi(argv[8]),
                          noShade, "the colour is already there before the click", hasShade);
    }
    if (strcmp(command, "click-clipboard") == 0 && argc == 6)
        return clickClipboard(parseWindow(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5]);
    if (strcmp(command, "close") == 0 && argc == 3)
        return closeWindow(parseWindow(argv[2]));
    return usage();
}
