// A stream's copy of an RGBA frame in the format it asked for.
#include "internal.h"

namespace livekit::detail {

namespace {

// BT.601, limited range, chroma averaged over each 2x2 block.
std::vector<std::uint8_t> rgbaToI420(const std::uint8_t *in, int w, int h)
{
	const std::size_t pixels = static_cast<std::size_t>(w) * h;
	// Halves are rounded up so that an odd last column or row keeps its chroma: a 3x3 frame has
	// 2x2 chroma planes and needs 9 + 4 + 4 = 17 bytes.
	const int cw = (w + 1) / 2, ch = (h + 1) / 2;
	std::vector<std::uint8_t> out(pixels + 2 * static_cast<std::size_t>(cw) * ch);
	std::uint8_t *y = out.data();
	std::uint8_t *u = y + pixels;
	std::uint8_t *v = u + static_cast<std::size_t>(cw) * ch;
	for (int r = 0; r < h; r++)
		for (int c = 0; c < w; c++) {
			const std::uint8_t *p = in + (static_cast<std::size_t>(r) * w + c) * 4;
			// Adding 128 before the shift rounds to nearest. Black gives 16 and white gives 16 +
			// (56228 >> 8) = 235, the ends of the limited range.
			y[r * w + c] =
				static_cast<std::uint8_t>(16 + ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8));
		}
	for (int r = 0; r < ch; r++)
		for (int c = 0; c < cw; c++) {
			int sr = 0, sg = 0, sb = 0, n = 0;
			for (int dr = 0; dr < 2; dr++)
				for (int dc = 0; dc < 2; dc++) {
					int rr = 2 * r + dr, cc = 2 * c + dc;
					// Skips the part of a block beyond an odd edge. The block's top left pixel is
					// always inside the frame, so n is at least 1 and the divisions below are
					// defined.
					if (rr >= h || cc >= w)
						continue;
					const std::uint8_t *p = in + (static_cast<std::size_t>(rr) * w + cc) * 4;
					sr += p[0];
					sg += p[1];
					sb += p[2];
					n++;
				}
			sr /= n;
			sg /= n;
			sb /= n;
			// Each chroma row's weights sum to zero, so any grey gives 128. Pure red gives u = 90
			// and v = 240.
			u[r * cw + c] = static_cast<std::uint8_t>(128 + ((-38 * sr - 74 * sg + 112 * sb + 128) >> 8));
			v[r * cw + c] = static_cast<std::uint8_t>(128 + ((112 * sr - 94 * sg - 18 * sb + 128) >> 8));
		}
	return out;
}

// The channels of each RGBA pixel, in `order`.
std::vector<std::uint8_t> swizzle(const std::uint8_t *in, std::size_t pixels, std::initializer_list<int> order)
{
	// The length of `order` is also the bytes per output pixel: four entries keep alpha, three
	// drop it. With {3, 2, 1, 0} the pixel 10, 20, 30, 255 becomes 255, 30, 20, 10.
	std::vector<std::uint8_t> out(pixels * order.size());
	std::uint8_t *o = out.data();
	for (std::size_t i = 0; i < pixels; i++)
		for (int c : order)
			*o++ = in[i * 4 + c];
	return out;
}

} // namespace

VideoFrame convertRgba(const VideoFrame &frame, VideoBufferType format)
{
	// The input must be packed RGBA, four bytes a pixel with no row padding; its own format is not
	// checked.
	const int w = frame.width(), h = frame.height();
	const std::uint8_t *in = frame.data();
	const std::size_t pixels = static_cast<std::size_t>(w) * h;
	std::vector<std::uint8_t> out;
	switch (format) {
	case VideoBufferType::RGBA:
		return frame;
	case VideoBufferType::ABGR:
		out = swizzle(in, pixels, {3, 2, 1, 0});
		break;
	case VideoBufferType::ARGB:
		out = swizzle(in, pixels, {3, 0, 1, 2});
		break;
	case VideoBufferType::BGRA:
		out = swizzle(in, pixels, {2, 1, 0, 3});
		break;
	case VideoBufferType::RGB24:
		out = swizzle(in, pixels, {0, 1, 2});
		break;
	case VideoBufferType::I420:
		out = rgbaToI420(in, w, h);
		break;
	}
	return VideoFrame(w, h, format, std::move(out));
}

} // namespace livekit::detail
