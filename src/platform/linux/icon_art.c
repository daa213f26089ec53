/* Build-time tool: draws the application's glyph, a symmetric sound wave of vertical bars, in
 * every form the desktop asks for:
 *  - the tray's 65 x 44 8-bit RGBA PNG template image (black with alpha, so desktops may tint it);
 *  - the tray's symbolic SVG icon, which panels draw in their own text colour;
 *  - the application icon (white bars on a rounded blue tile) as hicolor PNGs from 16 to 512
 *    pixels and as the scalable SVG, all painted by the same cairo function.
 * Usage: icon_art <tray.png> <tray-symbolic.svg> <icon-theme-dir>; the application icons land in
 * <icon-theme-dir>/hicolor/<size>/apps/com.quorvel.app.{png,svg}. Written in C because it is a
 * few cairo calls and nothing else. */
#include <cairo-svg.h>
#include <cairo.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

enum { WIDTH = 65, HEIGHT = 44, BARS = 7, BAR_WIDTH = 5, GAP = 4 };

static const double PI = 3.14159265358979;
static const char* APP_ID = "com.quorvel.app";
static const int APP_ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

/* Bar heights mirror around the middle bar, so the glyph is symmetric. */
static const double HEIGHTS[BARS] = {10, 20, 30, 40, 30, 20, 10};

static double bar_left(int i) {
    const double total = BARS * BAR_WIDTH + (BARS - 1) * GAP;
    return (WIDTH - total) / 2.0 + i * (BAR_WIDTH + GAP);
}

static void rounded_bar(cairo_t* cr, double x, double y, double w, double h) {
    const double r = w / 2.0;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + r, y + r, r, PI, 0);
    cairo_arc(cr, x + r, y + h - r, r, 0, PI);
    cairo_close_path(cr);
}

/* The bars in the glyph's own 65 x 44 units; callers scale and place them. */
static void glyph_path(cairo_t* cr) {
    for (int i = 0; i < BARS; ++i) {
        rounded_bar(cr, bar_left(i), (HEIGHT - HEIGHTS[i]) / 2.0, BAR_WIDTH, HEIGHTS[i]);
    }
}

static void rounded_square(cairo_t* cr, double x, double size, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + size - r, x + r, r, -PI / 2, 0);
    cairo_arc(cr, x + size - r, x + size - r, r, 0, PI / 2);
    cairo_arc(cr, x + r, x + size - r, r, PI / 2, PI);
    cairo_arc(cr, x + r, x + r, r, PI, 3 * PI / 2);
    cairo_close_path(cr);
}

/* The application icon on a size x size canvas: a tile with the usual hicolor margin, a gentle
 * vertical gradient, and the glyph filling most of its width. */
static void draw_app_icon(cairo_t* cr, double size) {
    const double margin = size / 16.0;
    const double tile = size - 2 * margin;
    rounded_square(cr, margin, tile, tile * 0.22);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, margin, 0, margin + tile);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.29, 0.42, 0.96);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.18, 0.27, 0.78);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);

    const double scale = tile * 0.72 / WIDTH;
    cairo_save(cr);
    cairo_translate(cr, (size - WIDTH * scale) / 2.0, (size - HEIGHT * scale) / 2.0);
    cairo_scale(cr, scale, scale);
    glyph_path(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
}

static int make_dirs(const char* path) {
    char buf[4096];
    if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf) return 1;
    for (char* p = buf + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) return 1;
        *p = '/';
    }
    return mkdir(buf, 0755) != 0 && errno != EEXIST;
}

static int finish_surface(cairo_surface_t* surface, const char* png_path) {
    cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS && png_path != NULL) {
        status = cairo_surface_write_to_png(surface, png_path);
    }
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "icon_art: %s: %s\n", png_path ? png_path : "svg",
                cairo_status_to_string(status));
        return 1;
    }
    return 0;
}

static int write_tray_png(const char* path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    glyph_path(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    return finish_surface(surface, path);
}

/* GTK recolours the rectangles of a "-symbolic" icon to the panel's foreground, overriding their
 * fill; KDE replaces the ColorScheme-Text colour. Anywhere else the mid grey stays readable on
 * dark and light panels alike. The view box is square, so no host stretches the glyph. Written by
 * hand because those hosts look for plain rect elements with these classes. */
static int write_tray_symbolic_svg(const char* path) {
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

static int write_app_icons(const char* theme_dir) {
    char dir[4096], file[4200];
    for (size_t i = 0; i < sizeof APP_ICON_SIZES / sizeof APP_ICON_SIZES[0]; ++i) {
        const int size = APP_ICON_SIZES[i];
        snprintf(dir, sizeof dir, "%s/hicolor/%dx%d/apps", theme_dir, size, size);
        snprintf(file, sizeof file, "%s/%s.png", dir, APP_ID);
        if (make_dirs(dir) != 0) {
            fprintf(stderr, "icon_art: cannot create %s: %s\n", dir, strerror(errno));
            return 1;
        }
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        draw_app_icon(cr, size);
        cairo_destroy(cr);
        if (finish_surface(surface, file) != 0) return 1;
    }
    snprintf(dir, sizeof dir, "%s/hicolor/scalable/apps", theme_dir);
    snprintf(file, sizeof file, "%s/%s.svg", dir, APP_ID);
    if (make_dirs(dir) != 0) {
        fprintf(stderr, "icon_art: cannot create %s: %s\n", dir, strerror(errno));
        return 1;
    }
    cairo_surface_t* surface = cairo_svg_surface_create(file, 128, 128);
    cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
    cairo_t* cr = cairo_create(surface);
    draw_app_icon(cr, 128);
    cairo_destroy(cr);
    return finish_surface(surface, NULL);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: icon_art <tray.png> <tray-symbolic.svg> <icon-theme-dir>\n");
        return 2;
    }
    if (write_tray_png(argv[1]) != 0 || write_tray_symbolic_svg(argv[2]) != 0) return 1;
    return write_app_icons(argv[3]);
}
