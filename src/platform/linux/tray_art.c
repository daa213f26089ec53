/* Build-time tool: draws the tray's glyph, a symmetric sound wave of vertical bars, twice: as a
 * 65 x 44 8-bit RGBA PNG template image (black with alpha, so desktops may tint it), and as the
 * symbolic SVG icon the tray shows, which panels draw in their own text colour.
 * Usage: tray_art <out.png> <out-symbolic.svg>. Written in C because it is a few cairo calls and
 * nothing else. */
#include <cairo.h>
#include <stdio.h>

enum { WIDTH = 65, HEIGHT = 44, BARS = 7, BAR_WIDTH = 5, GAP = 4 };

/* Bar heights mirror around the middle bar, so the glyph is symmetric. */
static const double HEIGHTS[BARS] = {10, 20, 30, 40, 30, 20, 10};

static double bar_left(int i) {
    const double total = BARS * BAR_WIDTH + (BARS - 1) * GAP;
    return (WIDTH - total) / 2.0 + i * (BAR_WIDTH + GAP);
}

static void rounded_bar(cairo_t* cr, double x, double y, double w, double h) {
    const double r = w / 2.0;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + r, y + r, r, 3.14159265358979, 0);
    cairo_arc(cr, x + r, y + h - r, r, 0, 3.14159265358979);
    cairo_close_path(cr);
}

/* GTK recolours the rectangles of a "-symbolic" icon to the panel's foreground, overriding their
 * fill; KDE replaces the ColorScheme-Text colour. Anywhere else the mid grey stays readable on
 * dark and light panels alike. The view box is square, so no host stretches the glyph. */
static int write_symbolic_svg(const char* path) {
    FILE* out = fopen(path, "w");
    if (out == NULL) {
        perror(path);
        return 1;
    }
    fprintf(out,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" "
            "viewBox=\"0 %g %d %d\">\n"
            "<style id=\"current-color-scheme\" type=\"text/css\">"
            ".ColorScheme-Text { color: #808080; }</style>\n",
            (HEIGHT - WIDTH) / 2.0, WIDTH, WIDTH);
    for (int i = 0; i < BARS; ++i) {
        fprintf(out,
                "<rect class=\"ColorScheme-Text\" style=\"fill:currentColor\" x=\"%g\" y=\"%g\" "
                "width=\"%d\" height=\"%g\" rx=\"%g\"/>\n",
                bar_left(i), (HEIGHT - HEIGHTS[i]) / 2.0, BAR_WIDTH, HEIGHTS[i], BAR_WIDTH / 2.0);
    }
    fprintf(out, "</svg>\n");
    return fclose(out) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tray_art <out.png> <out-symbolic.svg>\n");
        return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    for (int i = 0; i < BARS; ++i) {
        rounded_bar(cr, bar_left(i), (HEIGHT - HEIGHTS[i]) / 2.0, BAR_WIDTH, HEIGHTS[i]);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    const cairo_status_t written = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "tray_art: %s\n", cairo_status_to_string(written));
        return 1;
    }
    return write_symbolic_svg(argv[2]);
}
