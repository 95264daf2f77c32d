#' Neuroticism items of 2,800 persons, with gender, age and education
#'
#' Self-reports of 2,800 persons on the five neuroticism items of a
#' 25-item personality inventory, with their gender, age and education:
#' the items and persons of the neuroticism scale of the data set
#' \code{bfi} of the psych package (Revelle), collected in 2010 by the SAPA
#' (Synthetic Aperture Personality Assessment) project on the web. The
#' vignettes \code{vignette("getting-started", package = "kelvo")},
#' \code{vignette("invariance", package = "kelvo")} and
#' \code{vignette("latent-regression", package = "kelvo")} analyse it.
#'
#' Each item asks how accurately a statement describes the person, on a
#' six-point scale: 1 very inaccurate, 2 moderately inaccurate, 3 slightly
#' inaccurate, 4 slightly accurate, 5 moderately accurate, 6 very accurate.
#' All five statements are keyed in the direction of the trait (a higher
#' answer means more neuroticism), so no item is reverse-scored.
#'
#' 2,694 persons answered all five items, and everyone at least two. Age
#' is as the persons gave it: 40 give less than 14 years (3, 9 and 11
#' among them), a few of which are likely mistakes, kept as in the source.
#' Education is
#' missing for 223 persons, most of them 17 or younger. The row names are
#' the persons' identifiers in the source, so that the rows can be matched
#' with the other items of \code{psych::bfi}. The file
#' \file{data-raw/neuroticism.R} of kelvo's source makes this data set from
#' psych's.
#'
#' @format A data frame with 2,800 rows (persons) and 8 columns:
#' \describe{
#'   \item{\code{N1}}{"Get angry easily." (integer 1 to 6, \code{NA} missing)}
#'   \item{\code{N2}}{"Get irritated easily."}
#'   \item{\code{N3}}{"Have frequent mood swings."}
#'   \item{\code{N4}}{"Often feel blue."}
#'   \item{\code{N5}}{"Panic easily."}
#'   \item{\code{gender}}{factor: \code{"male"} (919 persons, coded 1 in
#'     the source) or \code{"female"} (1,881, coded 2)}
#'   \item{\code{age}}{age in years (integer, 3 to 86)}
#'   \item{\code{education}}{factor, the highest level reached, in the
#'     order of the source's codes 1 to 5: \code{"high_school"} (the
#'     source's "HS"), \code{"finished_hs"} (finished high school),
#'     \code{"some_college"}, \code{"college_graduate"} and
#'     \code{"graduate_degree"}; \code{NA} for 223 persons}
#' }
#'
#' @source The data set \code{bfi} of the R package psych (version 2.6.9),
#'   by William Revelle, from the SAPA project; the items are from the
#'   International Personality Item Pool (Goldberg, 1999), which is in the
#'   public domain. psych distributes the data under the GNU General Public
#'   License, version 2 or later, and kelvo redistributes this subset under
#'   the same licence (kelvo is GPL (>= 2)). Cite the data as
#'
#'   Revelle, W., Wilt, J. and Rosenthal, A. (2010). Individual differences
#'   in cognition: new methods for examining the personality-cognition
#'   link. In Gruszka, A., Matthews, G. and Szymura, B. (eds.), Handbook of
#'   Individual Differences in Cognition: Attention, Memory and Executive
#'   Control, 27-49. Springer, New York.
#'
#'   Revelle, W. (2026). psych: Procedures for Psychological,
#'   Psychometric, and Personality Research. Northwestern University,
#'   Evanston, Illinois. R package version 2.6.9.
#'
#' @references Goldberg, L. R. (1999). A broad-bandwidth, public domain,
#'   personality inventory measuring the lower-level facets of several
#'   five-factor models. In Mervielde, I., Deary, I., De Fruyt, F. and
#'   Ostendorf, F. (eds.), Personality Psychology in Europe, Vol. 7, 7-28.
#'   Tilburg University Press, Tilburg.
#'
#' @examples
#' summary(neuroticism)
#' fit <- kelvo_fit(neuroticism[paste0("N", 1:5)], neuroticism, mean = ~ gender)
#' fit
"neuroticism"
