/* Build-time tool: draws the tray's template image, a symmetric sound wave of vertical bars,
 * as a 65 x 44 8-bit RGBA PNG (black with alpha, so desktops may tint it like a template).
 * Usage: tray_art <out.png>. Written in C because it is a few cairo calls and nothing else. */
#include <cairo.h>
#include <stdio.h>

enum { WIDTH = 65, HEIGHT = 44, BARS = 7, BAR_WIDTH = 5, GAP = 4 };

static void rounded_bar(cairo_t* cr, double x, double y, double w, double h) {
    const double r = w / 2.0;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + r, y + r, r, 3.14159265358979, 0);
    cairo_arc(cr, x + r, y + h - r, r, 0, 3.14159265358979);
    cairo_close_path(cr);
}

int main(int argc, char** argv) {
    /* Bar heights mirror around the middle bar, so the glyph is symmetric. */
    static const double heights[BARS] = {10, 20, 30, 40, 30, 20, 10};
    if (argc != 2) {
        fprintf(stderr, "usage: tray_art <out.png>\n");
        return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    const double total = BARS * BAR_WIDTH + (BARS - 1) * GAP;
    const double left = (WIDTH - total) / 2.0;
    for (int i = 0; i < BARS; ++i) {
        const double h = heights[i];
        rounded_bar(cr, left + i * (BAR_WIDTH + GAP), (HEIGHT - h) / 2.0, BAR_WIDTH, h);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    const cairo_status_t written = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "tray_art: %s\n", cairo_status_to_string(written));
        return 1;
    }
    return 0;
}
