/*
 * Tests build_execution_plan, which walks a chain's ops against a RasterInfo and returns an
 * ExecutionPlan. The plan holds an algebra program of stack opcodes and the source bands it reads.
 * It also holds the flags and parameters of a neighbourhood or zonal operation, a reprojection
 * target grid, and per-row clip spans. Refusals surface as runtime_error messages, which
 * failure_of collects as strings. Clip geometries are GeoJSON text built from rectangles on a 10 ×
 * 10 grid of 1 m pixels with y = 10 at row 0, so the expected spans follow from plain arithmetic.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "model/chain.h"
#include "model/execution_plan.h"
#include "geotiff_fixtures.h"

namespace velmorin {
namespace {

// Refusal for a chain with no step that produces output.
const std::string kNoOperation =
    "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() "
    "operation.";

// 10 x 10 pixels of 1 m, three bands: pixel (c, r) has its corner at x = c, y = 10 - r.
RasterInfo source() {
  RasterInfo info;
  info.width = 10;
  info.height = 10;
  info.band_count = 3;
  // Origin (0, 10), 1 m pixels, y decreasing downward.
  const double geotransform[6] = {0, 1, 0, 10, 0, -1};
  std::copy(std::begin(geotransform), std::end(geotransform), info.geotransform);
  info.wkt = testing::wkt_of("EPSG:32633");
  return info;
}

const Chain kChain("unused.tif");

std::shared_ptr<Chain> reprojected(const Chain& chain, const char* crs, double resolution) {
  // All four extent bounds are zero, so the op carries no extent.
  return chain.reproject(crs, resolution, resolution, "bilinear", -9999, 0, 0, 0, 0);
}

// Builds the op directly, so metric_count can be set without terrain() opening a file.
ChainOp terrain_op(int metric_count) {
  ChainOp op;
  op.kind = kTerrainOp;
  op.terrain.metric_count = metric_count;
  return op;
}

// Closed ring of the rectangle, corners in counter-clockwise order with the first point repeated.
std::string square(double xmin, double ymin, double xmax, double ymax) {
  auto point = [](double x, double y) {
    return "[" + std::to_string(x) + "," + std::to_string(y) + "]";
  };
  return "[" + point(xmin, ymin) + "," + point(xmax, ymin) + "," + point(xmax, ymax) + "," +
         point(xmin, ymax) + "," + point(xmin, ymin) + "]";
}

std::string polygon(const std::string& ring) {
  // Wraps ring arrays as a GeoJSON Polygon: the first ring is the outer boundary and any later
  // ring is a hole.
  return R"({"type":"Polygon","coordinates":[)" + ring + "]}";
}

// row -> spans, for comparison.
std::map<int, std::vector<std::pair<int, int>>> spans_of(const SpanMap& map) {
  // Flattens each row's spans to (first_col, last_col) pairs, rows in ascending order, for
  // comparison with expected maps.
  std::map<int, std::vector<std::pair<int, int>>> spans;
  for (const auto& [row, entry] : map)
    for (const GpuSpan& span : entry) spans[row].emplace_back(span.first_col, span.last_col);
  return spans;
}

// Returns the refusal message or "no error"; by default the source is the three-band grid.
std::string failure_of(const std::vector<ChainOp>& ops, const RasterInfo& info = source()) {
  try {
    build_execution_plan(ops, info);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// `count` unit squares side by side on row 0, one pixel apart.
std::string squares_in_a_row(int count) {
  // Square k covers x 2k to 2k + 1 on row 0, so each square is its own one-column span. For
  // example, 1025 squares reach x 2050 and need the 2100-pixel-wide source.
  std::string multi = R"({"type":"MultiPolygon","coordinates":[)";
  for (int k = 0; k < count; ++k)
    multi += (k ? ",[" : "[") + square(2 * k, 9, 2 * k + 1, 10) + "]";
  return multi + "]}";
}

// Two algebra steps are refused, even with a clip between them, unless the first is the identity
// B1 over a one-band source.
const std::string kTwoAlgebras =
    "Chain has two algebra steps, \"(B3 - B2) / (B3 + B2)\" then \"B1 > 0.3\": each algebra "
    "replaces the one before, so one expression must say it all.";

TEST(BuildExecutionPlan, Refusals) {
  RasterInfo singular = source();
  // A zero pixel size makes the geotransform singular.
  singular.geotransform[1] = 0;
  singular.geotransform[5] = 0;
  RasterInfo wide = source();
  wide.width = 2100;
  RasterInfo one_band = source();
  one_band.band_count = 1;
  const auto ndvi = kChain.algebra("(B3 - B2) / (B3 + B2)");
  struct Case {
    std::string name;
    std::vector<ChainOp> ops;
    RasterInfo source;
    std::string message;
  };
  // Clip and reprojection alone are refused. Bands are numbered from 1. A parse error is reported
  // before the band range, so "B4 x 2" names the 'x' at zero-based position 3.
  const Case cases[] = {
      {"no operation", kChain.ops, source(), kNoOperation},
      {"clip only", kChain.clip(polygon(square(0, 0, 5, 5)))->ops, source(), kNoOperation},
      {"reprojection only", reprojected(kChain, "EPSG:32633", 2)->ops, source(), kNoOperation},
      {"bad GeoJSON", kChain.clip("not json")->algebra("B1")->ops, source(),
       "Invalid GeoJSON for clip operation."},
      // The target grid is computed before the operations are walked.
      {"bad CRS before bad GeoJSON", reprojected(*kChain.clip("not json"), "EPSG:999999", 0)->ops,
       source(), "Invalid target CRS: EPSG:999999"},
      {"band 0", kChain.algebra("B1 + B0")->ops, source(),
       "Algebra expression refers to band B0, but the source has 3 band(s)."},
      {"band above the count", kChain.algebra("B4 * 2")->ops, source(),
       "Algebra expression refers to band B4, but the source has 3 band(s)."},
      {"two algebra steps", ndvi->algebra("B1 > 0.3")->ops, source(), kTwoAlgebras},
      {"two algebra steps with a clip between",
       ndvi->clip(polygon(square(0, 0, 5, 5)))->algebra("B1 > 0.3")->ops, source(), kTwoAlgebras},
      // The identity drops nothing only where it is the whole source.
      {"identity on three bands, then another", kChain.algebra("B1")->algebra("B2 * 2")->ops,
       source(),
       "Chain has two algebra steps, \"B1\" then \"B2 * 2\": each algebra replaces the one "
       "before, so one expression must say it all."},
      {"identity on one band, then another", kChain.algebra("B1")->algebra("B1 * 0.0001")->ops,
       one_band, "no error"},
      {"typo in an expression", kChain.algebra("B4 x 2")->ops, source(),
       "Algebra expression has an unexpected character 'x' at position 3: B4 x 2"},
      {"clip row with more spans than a row holds",
       kChain.clip(squares_in_a_row(1025))->algebra("B1")->ops, wide,
       "clip: row 0 needs 1025 spans, more than the 1024 a row can hold"},
      {"clip row with all the spans a row holds",
       kChain.clip(squares_in_a_row(1024))->algebra("B1")->ops, wide, "no error"},
      {"clip on a singular grid", kChain.clip(polygon(square(0, 0, 5, 5)))->algebra("B1")->ops,
       singular,
       "clip: the raster's geotransform cannot be inverted, so polygons have no pixel "
       "position."},
      // A geometry that adds nothing needs no pixel space.
      {"point clip on a singular grid",
       kChain.clip(R"({"type":"Point","coordinates":[1,1]})")->algebra("B1")->ops, singular,
       "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.ops, c.source), c.message);
  }
}

TEST(BuildExecutionPlan, IdentityOnOneBandThenAnotherAlgebra) {
  RasterInfo one_band = source();
  one_band.band_count = 1;
  // On one band B1 is the whole source, so the first step is dropped. The program is the second
  // expression alone in postfix order: push band slot 0, push 0.0001, multiply; bands lists
  // zero-based source indices.
  const ExecutionPlan plan =
      build_execution_plan(kChain.algebra("B1")->algebra("B1 * 0.0001")->ops, one_band);
  ASSERT_EQ(plan.program.size(), 3u);
  EXPECT_EQ(plan.program[0].opcode, kOpPushBand);
  EXPECT_EQ(plan.program[0].band_slot, 0);
  EXPECT_EQ(plan.program[1].opcode, kOpPushConst);
  EXPECT_EQ(plan.program[1].constant, 0.0001f);
  EXPECT_EQ(plan.program[2].opcode, kOpMul);
  EXPECT_EQ(plan.bands, (std::vector<std::int32_t>{0}));
}

TEST(BuildExecutionPlan, OutputBandsAndFlags) {
  struct Case {
    std::string name;
    std::vector<ChainOp> ops;
    bool focal, terrain, texture, zonal;
    int out_bands;
  };
  // Output bands: one for focal and zonal, metric_count for terrain, 72 or 18 for texture. Plans
  // without algebra carry no program and read source band index 0.
  const Case cases[] = {
      {"focal", kChain.focal("max", 2, "circle", true)->ops, true, false, false, false, 1},
      {"terrain", {terrain_op(2)}, false, true, false, false, 2},
      {"texture, separate", kChain.texture({}, 11, 32, "separate", false, 0, 0)->ops, false, false,
       true, false, 72},
      {"texture, average", kChain.texture({}, 11, 32, "average", false, 0, 0)->ops, false, false,
       true, false, 18},
      {"zonal only", kChain.with_zonal(polygon(square(0, 0, 5, 5)), {}, 2).ops, false, false, false,
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionPlan plan = build_execution_plan(c.ops, source());
    EXPECT_EQ(plan.has_focal, c.focal);
    EXPECT_EQ(plan.has_terrain, c.terrain);
    EXPECT_EQ(plan.has_texture, c.texture);
    EXPECT_EQ(plan.has_zonal, c.zonal);
    EXPECT_EQ(plan.out_bands, c.out_bands);
    EXPECT_TRUE(plan.program.empty());
    EXPECT_EQ(plan.bands, std::vector<std::int32_t>{0});
  }
  const ExecutionPlan plan =
      build_execution_plan(kChain.focal("max", 2, "circle", true)->ops, source());
  EXPECT_EQ(plan.focal.stat, kFocalMax);
  EXPECT_EQ(plan.focal.radius, 2);
}

// The neighbourhood engine applies nothing but its own operation; a single
// band reference only chooses the band it reads.
TEST(BuildExecutionPlan, NeighbourhoodOperationsRunAlone) {
  const std::string clip = polygon(square(2, 4, 6, 8));
  auto tail = [](std::vector<ChainOp> ops, const std::vector<ChainOp>& more) {
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
  };
  const std::vector<ChainOp> focal = kChain.focal("mean", 1, "square", true)->ops;
  const std::vector<ChainOp> texture = kChain.texture({}, 3, 8, "", false, 0, 0)->ops;
  struct Case {
    std::string name;
    std::vector<ChainOp> ops;
    std::string head, combined, first, second;  // combined empty: accepted
  };
  // A lone band reference before the operation is accepted and picks the source band; anything
  // else alongside a neighbourhood operation is refused. The message names the neighbourhood
  // operation first, then gives the two steps in chain order for the save-then-apply advice.
  const Case cases[] = {
      {"band reference before", kChain.algebra("B2")->focal("mean", 1, "square", true)->ops, "", "",
       "", ""},
      // After the operation it would pick a band of the result, which the
      // engine cannot: it would read that source band instead.
      {"band reference after", tail(focal, kChain.algebra("(B3)")->ops), "focal()",
       "algebra(\"(B3)\")", "focal()", "algebra(\"(B3)\")"},
      {"expression before", kChain.algebra("B1 * 2")->focal("mean", 1, "square", true)->ops,
       "focal()", "algebra(\"B1 * 2\")", "algebra(\"B1 * 2\")", "focal()"},
      {"expression after", tail(focal, kChain.algebra("B1 + B2")->ops), "focal()",
       "algebra(\"B1 + B2\")", "focal()", "algebra(\"B1 + B2\")"},
      {"clip after", tail(texture, kChain.clip(clip)->ops), "texture()", "clip()", "texture()",
       "clip()"},
      {"clip before", tail(kChain.clip(clip)->ops, texture), "texture()", "clip()", "clip()",
       "texture()"},
      {"reprojection", tail(focal, reprojected(kChain, "EPSG:32633", 2)->ops), "focal()",
       "reproject()", "focal()", "reproject()"},
      {"two neighbourhood operations", tail(focal, {terrain_op(1)}), "focal()", "terrain()",
       "focal()", "terrain()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.combined.empty()) {
      EXPECT_NO_THROW(build_execution_plan(c.ops, source()));
      continue;
    }
    try {
      build_execution_plan(c.ops, source());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                c.head + " cannot be combined with " + c.combined +
                    " in one chain: focal, terrain and texture operations run alone on one source "
                    "band (an algebra of a single band reference such as \"B2\" before them "
                    "chooses it). Save the result of " +
                    c.first + " first (save_local) and apply " + c.second + " to the saved file.");
    }
  }
  // algebra("B2") before focal makes the plan read zero-based source band 1.
  EXPECT_EQ(
      build_execution_plan(kChain.algebra("B2")->focal("mean", 1, "square", true)->ops, source())
          .bands,
      std::vector<std::int32_t>{1});
}

TEST(BuildExecutionPlan, FirstReprojectionMakesTheTarget) {
  // Only the first reprojection sets the target: 10 m of source at 2 m gives 5 × 5 pixels in
  // EPSG:32633, and the later 5 m EPSG:4326 step leaves it unchanged.
  const auto chain =
      reprojected(*reprojected(*kChain.algebra("B1"), "EPSG:32633", 2), "EPSG:4326", 5);
  const ExecutionPlan plan = build_execution_plan(chain->ops, source());
  EXPECT_TRUE(plan.has_reproject);
  EXPECT_EQ(plan.reproject.res_x, 2);
  EXPECT_EQ(plan.target.width, 5);
  EXPECT_EQ(plan.target.height, 5);
  EXPECT_EQ(plan.target.geotransform[1], 2);
  EXPECT_NE(plan.target.wkt.find("32633"), std::string::npos);
}

TEST(BuildExecutionPlan, ClipSpans) {
  using Spans = std::map<int, std::vector<std::pair<int, int>>>;
  const std::string inner = polygon(square(2, 4, 6, 8));  // pixels 2..6 x rows 2..6
  const std::string multi = R"({"type":"MultiPolygon","coordinates":[[)" + square(0, 8, 3, 9) +
                            "],[" + square(5, 8, 8, 9) + "]]}";
  // A ring without its first point repeated yields the same spans as the closed square.
  const std::string unclosed = R"({"type":"Polygon","coordinates":[[[2,8],[6,8],[6,4],[2,4]]]})";
  const std::string with_hole = R"({"type":"Polygon","coordinates":[)" + square(2, 4, 6, 8) +
                                "," + square(3, 5, 5, 7) + "]}";
  const std::string collection =
      R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,1]},)" +
      inner + R"(,{"type":"LineString","coordinates":[[0,0],[9,9]]},)" + multi + "]}";
  // Spans are inclusive columns: x 2 to 6 covers columns 2 to 5, and y 8 down to 4 covers rows 10
  // − 8 = 2 through 5.
  const Spans on_source = {{2, {{2, 5}}}, {3, {{2, 5}}}, {4, {{2, 5}}}, {5, {{2, 5}}}};
  // The same coordinates on the 2 m target grid.
  const Spans on_target = {{1, {{1, 2}}}, {2, {{1, 2}}}};
  struct Case {
    std::string name;
    std::vector<ChainOp> ops;
    Spans expected;
  };
  // On the 2 m grid the square covers columns 1 to 2 and rows 1 to 2, whether the clip comes
  // before or after the reprojection. The two multipolygon squares at y 8–9 land on row 1. The
  // hole removes columns 3 and 4 from rows 3 and 4. For two clips, row 5 merges {2,5} with {4,8}
  // into {2,8}.
  const Case cases[] = {
      {"source grid", kChain.clip(inner)->algebra("B1")->ops, on_source},
      {"target grid, reprojection after",
       reprojected(*kChain.clip(inner), "EPSG:32633", 2)->algebra("B1")->ops, on_target},
      {"target grid, reprojection before",
       reprojected(kChain, "EPSG:32633", 2)->clip(inner)->algebra("B1")->ops, on_target},
      {"multipolygon keeps the union",
       kChain.clip(multi)->algebra("B1")->ops,
       {{1, {{0, 2}, {5, 7}}}}},
      {"unclosed ring", kChain.clip(unclosed)->algebra("B1")->ops, on_source},
      {"hole", kChain.clip(with_hole)->algebra("B1")->ops,
       {{2, {{2, 5}}}, {3, {{2, 2}, {5, 5}}}, {4, {{2, 2}, {5, 5}}}, {5, {{2, 5}}}}},
      {"collection keeps its polygons",
       kChain.clip(collection)->algebra("B1")->ops,
       {{1, {{0, 2}, {5, 7}}}, {2, {{2, 5}}}, {3, {{2, 5}}}, {4, {{2, 5}}}, {5, {{2, 5}}}}},
      {"two clips keep the union",
       kChain.clip(inner)->clip(polygon(square(4, 3, 9, 5)))->algebra("B1")->ops,
       {{2, {{2, 5}}}, {3, {{2, 5}}}, {4, {{2, 5}}}, {5, {{2, 8}}}, {6, {{4, 8}}}}},
      {"point", kChain.clip(R"({"type":"Point","coordinates":[1,1]})")->algebra("B1")->ops, {}},
      {"polygon with an empty ring",
       kChain.clip(R"({"type":"Polygon","coordinates":[[]]})")->algebra("B1")->ops,
       {}},
      {"multipolygon holding a polygon without a ring",
       kChain.clip(R"({"type":"MultiPolygon","coordinates":[[]]})")->algebra("B1")->ops,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionPlan plan = build_execution_plan(c.ops, source());
    // Geometries that add no polygon area still set has_clip, with an empty span map.
    EXPECT_TRUE(plan.has_clip);
    EXPECT_EQ(spans_of(plan.clip_spans), c.expected);
  }
}

}  // namespace
}  // namespace velmorin
